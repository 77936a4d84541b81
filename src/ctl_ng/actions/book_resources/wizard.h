// Steps' shared reading of the state and the user's resources (internal to the booking pages).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ctl_ng/actions/book_resources/common.h"

namespace orvo::ctl_ng::actions::book_resources::internal {

// The posted state; nothing when "booking_req" is empty; an error when it
// does not verify.
Result<std::optional<CreateBookingRequest>> ReadState(const Params& params);
// The resources the session user may book: those managed by one of his groups.
Result<std::vector<orvotypes::Resource>> UserResources(const Context& ctx, const structs::Session& rec);
// An error unless every resource of s is among UserResources.
Status CheckResources(const Context& ctx, const structs::Session& rec, const CreateBookingRequest& s);
std::vector<int64_t> ResourceIds(const CreateBookingRequest& s);
// A wizard page framed for the user console.
tk::Result Page(std::string title, el::El content, el::Els controls, std::string back, Params backArgs);

}  // namespace orvo::ctl_ng::actions::book_resources::internal
