// The user console's resource bookings: the list of the user's own bookings, their deletes, the five-step booking wizard and its save.
#pragma once

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/book_resources/state.h"

namespace orvo::ctl_ng::actions::book_resources {

// "book_res_list": the session user's bookings that start on or after
// "date" (YYYY-MM-DD; anything else: today), 20 a page ("page", empty: 1;
// not a number: the error page), their names filtered by "search".
pagekit::tk::Result List(const Context& ctx, structs::Session& rec, Params params);

// "book_res_delete": deletes the booking "booking_id" (a number above 0,
// else the error page), the rows a list page showed ("delete" = "page",
// their ids in "rows", a JSON array of numbers) or every booking from today
// on ("delete" = "all"); each by id, only a booking the session user made
// (another's, or one of another domain, gives the error page and deletes no
// more). A post naming none of these deletes nothing. Then the list with
// the posted "search", "page" and "date".
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);

// The wizard's steps. Each reads the signed state "booking_req" and applies
// at most one change ("booking_action" with "booking_val"). A missing state
// shows the list (the name step starts a new one); a state this process did
// not sign, or altered, gives the error page. The date and time steps refuse
// a state whose resources the user may no longer book.
pagekit::tk::Result AddUpdateNamePage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result AddUpdateResourcePage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result AddUpdateDatePage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result AddUpdateParticipantsPage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result AddUpdateTimePage(const Context& ctx, structs::Session& rec, Params params);

// "book_res_add_update": checks the state (name, a resource, a participant,
// start before finish), that the user may book every resource and owns the
// changed booking, then stores it (the storage refuses a span that overlaps
// another booking of a resource, in the same transaction) and mails the
// invitation through the queue to the participants, the groups' members and
// the creator. A state saves once: posting it again shows the list and
// stores nothing. A refused span shows the time step with its alert.
pagekit::tk::Result AddUpdate(const Context& ctx, structs::Session& rec, Params params);

// The addresses a booking's invitation goes to: the e-mail participants, the
// members of each group participant in the domain's user databases, the
// creator.
Result<std::vector<std::string>> InviteAddresses(const Context& ctx, const std::string& domain,
                                                 const orvotypes::Booking& b);

}  // namespace orvo::ctl_ng::actions::book_resources
