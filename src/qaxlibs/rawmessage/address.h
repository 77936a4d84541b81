// The address-list parser and normalisers, reached from rawmessage as well.
#pragma once

#include "qaxlibs/orvomail/address.h"

namespace orvo::rawmessage {
using orvomail::Address;
using orvomail::NormalizeAddress;
using orvomail::NormalizeAddressList;
using orvomail::ParseAddressList;
}  // namespace orvo::rawmessage
