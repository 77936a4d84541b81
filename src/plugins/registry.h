// The built-in plug-in instances and their loading into a run's registry.
#pragma once

#include <memory>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins {

using PluginList = std::vector<std::shared_ptr<orvotypes::Plugin>>;

// The built-in plug-ins, made once per process, in registry order.
const PluginList& Registry();

// Files every plug-in of `registry` into a new PluginPool stored in the run
// record's Plugins, checks that every kind has a member (the first empty kind's
// shared error, untraced) and calls Init of every plug-in.
Status LoadPlugins(const Context& ctx, const PluginList& registry = Registry());

}  // namespace orvo::plugins
