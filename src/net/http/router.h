// The route table type every door serves through. Routes are tried in the order they were
// added and the first one whose matchers all hold serves the request. A route whose path
// matches but whose method does not is simply passed over: there is no 405 answer, a later
// route (or the final 404 "404 page not found") gets the request.
//
// A group is a route with a path prefix holding routes of its own. A request that matches the
// prefix but none of the group's routes goes on to the routes after the group. The paths of a
// group's routes are written relative to the group:
//
//   http::Router r;
//   http::Router connect = r.group("/connect");
//   connect.use(logging);                                   // only for the group's matches
//   connect.handle("/apps", get_apps).method("GET");        // serves GET /connect/apps
//   r.handle_prefix("/connect", http::strip_prefix("/connect", frontend));
//
// Middleware wraps the handler of a matched route only: the router's own outermost, then each
// group's, then the route's; within one list the first added is the outermost.
//
// Build the table first, then serve: serving is safe from many threads at once, changing the
// table while it serves is not. A Router is a handle: copies share one table.
#pragma once

#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/handler.h"

namespace http {

class Router;

// One route as a table lists it: its whole path (a group's prefix included), whether that path
// is a prefix, and the methods it accepts (none: every method).
struct RouteEntry {
  std::string path;
  bool prefix = false;
  std::vector<std::string> methods;
};

class Route {
 public:
  // Matches the whole path exactly.
  Route& path(std::string path);
  // Matches every path that starts with `prefix` (plain text comparison).
  Route& prefix(std::string prefix);
  // Adds an accepted method ("GET"); a route with none accepts every method.
  Route& method(std::string method);
  Route& methods(std::initializer_list<std::string_view> methods);
  // Requires the query parameter `key` with the (decoded) first value `value`; an empty
  // `value` only requires the key. Several calls must all hold.
  Route& query(std::string key, std::string value);
  Route& handler(Handler handler);
  Route& use(Middleware middleware);

  // Whether the path, method and query matchers hold (a group's inner routes not consulted).
  bool matches(const Request& req) const;

 private:
  friend class Router;
  struct Table;
  enum class PathKind { any, exact, prefix };

  std::string base_;  // prefix of the group the route belongs to
  PathKind kind_ = PathKind::any;
  std::string path_;
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, std::string>> queries_;
  Handler handler_;
  std::vector<Middleware> middleware_;
  std::shared_ptr<Table> group_;  // set for a group
};

class Router {
 public:
  Router();

  // A route matching exactly `path` (relative to the group for a group's router).
  Route& handle(std::string path, Handler handler);
  // A route matching every path under `prefix`.
  Route& handle_prefix(std::string prefix, Handler handler);
  // A route matching everything until matchers are added to it.
  Route& add();
  // A group of routes under `prefix`, tried at this point of the order.
  Router group(std::string prefix);
  void use(Middleware middleware);

  void serve(Request& req, ResponseWriter& w) const;
  // The handler of the route that would serve `req`, as it was added (without middleware), or
  // null when none would (or the route has no handler). Valid as long as the table lives.
  const Handler* find(const Request& req) const;
  Handler handler() const;
  operator Handler() const { return handler(); }
  // Every route in the order it is tried, a group's routes in its place instead of the group.
  std::vector<RouteEntry> entries() const;

 private:
  explicit Router(std::shared_ptr<Route::Table> table) : table_(std::move(table)) {}
  std::shared_ptr<Route::Table> table_;
};

// Serves `handler` with `prefix` removed from the request's path (the request is restored
// afterwards); a path without the prefix is answered 404.
Handler strip_prefix(std::string prefix, Handler handler);

// Answers 404 with "404 page not found".
void not_found(Request& req, ResponseWriter& w);

}  // namespace http
