// The administrator's pages of bookable resources: the domain choice, a domain's resources, their form and saves, deletes.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::manage_resources {

// "man_res_domains": a select of the local domains whose storage offers
// calendar features, posting "man_res_list"; with none, the title alone.
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, Params params);

// "man_res_list": one page of 20 resources of rec.Domain for the posted
// "search" and "page" (empty: 1), with the controls to create, search, reset
// the filter and delete. A page that is not a number >= 0, or a failing
// storage, gives the error page.
pagekit::tk::Result List(const Context& ctx, structs::Session& rec, Params params);

// "man_res_add_update_resource_page": the form of the stored resource
// "res_id", or of a new one (id absent, not a number or 0) named "res_name";
// the managers' group is a select of the domain's groups, with an empty first
// choice when none of them is the resource's group. "err_msg" stands above
// the form. An unknown resource or a failing group list gives the error page.
pagekit::tk::Result AddUpdatePage(const Context& ctx, structs::Session& rec, Params params);

// "man_res_add_resource" and "man_res_update_resource": check every field,
// then store and show page 1 of the list. A refused field shows the form
// again with its message and stores nothing. The update needs the id of a
// stored resource, else the error page.
pagekit::tk::Result Add(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Update(const Context& ctx, structs::Session& rec, Params params);

// "man_res_delete_resource": deletes the resource "res_id" (a number above
// 0; any other posted id gives the error page), the rows a list page showed
// ("delete" = "page", their ids in "rows", a JSON array of numbers) or every
// resource of the domain ("delete" = "all"); a post naming none of these
// deletes nothing. Then the list with the posted "search" and "page".
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);

// The message refusing a save, empty when the fields pass: the name first,
// then the group, which must be one of groups.
std::string CheckFields(const std::string& name, const std::string& group, const std::vector<std::string>& groups);

}  // namespace orvo::ctl_ng::actions::manage_resources
