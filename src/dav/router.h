// Router: method and path routes with catch-alls, groups and request steps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/middlewares/auth.h"
#include "web/server.h"

namespace orvo::dav {

using Request = davcore::internal::Request;
using Response = davcore::internal::Response;
using HandlerFunc = web::middlewares::Next;
// A request step: answers w and returns, or calls next to go on.
using Step = std::function<void(Response& w, const Request& r, const HandlerFunc& next)>;

// Built once, then only read. A pattern is an exact path or ends in "/*path":
// any path below the text before it, that text with "/" included. Paths are
// compared decoded and case-sensitively.
//
// A request runs the router's admission steps, then its steps, then its
// route's steps, then the route's handler. Served through AsHandler and
// AsAdmit, the admission steps run while only the request's head is in: what
// they answer is sent without the body being read, and the rest of the chain
// runs on the context they passed on once the body is in. A request without a route for its method and path runs the
// router's steps and then gets 404 with a short plain-text body, unless the
// path with one trailing "/" added or removed has a route for the method: it
// is then redirected there at once (301 for GET, 307 otherwise), no step run.
// A target that is not a path or an absolute URL, or is badly encoded, gets 400.
class Router {
 public:
  class Group {
   public:
    // Registers prefix + pattern with the group's steps.
    void Handle(const std::vector<std::string>& methods, const std::string& pattern, HandlerFunc handler);

   private:
    friend class Router;
    Group(Router& r, std::string prefix, std::vector<Step> steps)
        : router_(r), prefix_(std::move(prefix)), steps_(std::move(steps)) {}
    Router& router_;
    std::string prefix_;
    std::vector<Step> steps_;
  };

  // Adds a step that runs for every request, routed or not, after those added before.
  void Use(Step step);
  // Adds an admission step (one that needs no body), after those added before.
  void Admit(Step step);
  // Registers handler for the methods (as sent, e.g. "PROPFIND") at pattern.
  void Handle(const std::vector<std::string>& methods, const std::string& pattern, std::vector<Step> steps,
              HandlerFunc handler);
  Group NewGroup(std::string prefix, std::vector<Step> steps);

  web::Response Serve(const Context& ctx, const web::Request& req) const;
  // The admission of a request whose head is in: a bad target and a
  // trailing-slash redirect are answered at once, as Serve would; otherwise
  // the admission steps run, and what they answer is the refusal.
  web::Admission Admission(const Context& ctx, const web::Request& head) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // the exact path, or the catch-all's prefix ending in "/"
    bool catchAll = false;
    std::vector<Step> steps;
    HandlerFunc handler;
  };
  const Route* Find(std::string_view method, std::string_view path) const;

  std::vector<Step> admitSteps_;
  std::vector<Step> steps_;
  std::vector<Route> routes_;
};

// A step that answers 500 when a later step throws, and reports the failure
// on standard error.
void Recovery(Response& w, const Request& r, const HandlerFunc& next);

// The router as the handler and the admission step of a web server.
web::Handler AsHandler(std::shared_ptr<const Router> router);
web::Admit AsAdmit(std::shared_ptr<const Router> router);

}  // namespace orvo::dav
