/*
 * Keeps routes in shared tables and sends a request to the first one that matches. Chained calls
 * on a Route set its matchers; a group is a prefix route that owns a nested table, searched in
 * place. Matching walks these tables depth first and records the middleware of the groups it
 * enters, and serving then wraps the found handler from the inside out. Router objects only point
 * at a table, so a group's router and its parent's route work on the same one.
 */
#include "net/http/router.h"

#include <algorithm>

namespace http {

struct Route::Table {
  std::string base;
  std::deque<Route> routes;  // a deque keeps handed-out references valid
  std::vector<Middleware> middleware;

  // The route that serves `req`, collecting the middleware lists of the groups passed on
  // the way in `chain` (outermost first).
  const Route* match(const Request& req, std::vector<const std::vector<Middleware>*>& chain) const {
    for (const Route& route : routes) {
      if (!route.matches(req)) continue;
      // A matching route ends the search even when it has no handler; serve then answers 404
      // instead of trying later routes.
      if (route.group_ == nullptr) return &route;
      std::size_t mark = chain.size();
      chain.push_back(&route.group_->middleware);
      if (const Route* inner = route.group_->match(req, chain)) return inner;
      // The group had no match, so its middleware, and whatever was added after it, must leave the
      // chain before later routes are tried. Otherwise it would wrap a handler outside the group.
      chain.resize(mark);
    }
    return nullptr;
  }
};

Route& Route::path(std::string path) {
  kind_ = PathKind::exact;
  // The stored path is whole, group prefix included, so matching compares it with the full request
  // path and strips nothing. A later call to path or prefix replaces this one.
  path_ = base_ + path;
  return *this;
}

Route& Route::prefix(std::string prefix) {
  kind_ = PathKind::prefix;
  path_ = base_ + prefix;
  return *this;
}

Route& Route::method(std::string method) {
  // Only ASCII letters change, whatever the locale. The request's method is compared as it stands,
  // so a route for "get" accepts "GET" but not a request that says "get".
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  methods_.push_back(std::move(method));
  return *this;
}

Route& Route::methods(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) method(std::string(m));
  return *this;
}

Route& Route::query(std::string key, std::string value) {
  queries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Route& Route::handler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Route& Route::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

bool Route::matches(const Request& req) const {
  switch (kind_) {
    case PathKind::any:
      break;
    case PathKind::exact:
      if (req.path != path_) return false;
      break;
    case PathKind::prefix:
      // The comparison knows no segment borders: the prefix "/app" also matches "/apple".
      if (!req.path.starts_with(path_)) return false;
      break;
  }
  if (!methods_.empty() &&
      std::find(methods_.begin(), methods_.end(), req.method) == methods_.end()) {
    return false;
  }
  if (!queries_.empty()) {
    auto values = req.query_values();
    for (const auto& [key, value] : queries_) {
      auto it = values.find(key);
      if (it == values.end()) return false;
      if (!value.empty() && it->second != value) return false;
    }
  }
  return true;
}

Router::Router() : table_(std::make_shared<Route::Table>()) {}

Route& Router::add() {
  Route& route = table_->routes.emplace_back();
  route.base_ = table_->base;
  return route;
}

Route& Router::handle(std::string path, Handler handler) {
  return add().path(std::move(path)).handler(std::move(handler));
}

Route& Router::handle_prefix(std::string prefix, Handler handler) {
  return add().prefix(std::move(prefix)).handler(std::move(handler));
}

Router Router::group(std::string prefix) {
  Route& route = add().prefix(prefix);
  route.group_ = std::make_shared<Route::Table>();
  // The nested table carries the joined prefix, so groups inside groups add up: "/a" holding "/b"
  // gives its routes the base "/a/b".
  route.group_->base = table_->base + prefix;
  return Router(route.group_);
}

void Router::use(Middleware middleware) { table_->middleware.push_back(std::move(middleware)); }

void Router::serve(Request& req, ResponseWriter& w) const {
  std::vector<const std::vector<Middleware>*> chain{&table_->middleware};
  const Route* route = table_->match(req, chain);
  // The 404 goes out before any wrapping, so middleware does not see unmatched requests.
  if (route == nullptr || !route->handler_) {
    not_found(req, w);
    return;
  }
  Handler h = route->handler_;
  // Walking backwards makes the first entry the outermost: for middleware A, B and handler H the
  // result is A(B(H)). The chain below is walked backwards too, so the innermost group wraps first
  // and the router's own list last. The middleware functions are called anew for every request.
  for (auto it = route->middleware_.rbegin(); it != route->middleware_.rend(); ++it) h = (*it)(h);
  for (auto list = chain.rbegin(); list != chain.rend(); ++list) {
    for (auto it = (*list)->rbegin(); it != (*list)->rend(); ++it) h = (*it)(h);
  }
  h(req, w);
}

const Handler* Router::find(const Request& req) const {
  // The chain is needed only by match; its contents are dropped, since the bare handler is wanted.
  std::vector<const std::vector<Middleware>*> chain;
  const Route* route = table_->match(req, chain);
  return route == nullptr || !route->handler_ ? nullptr : &route->handler_;
}

std::vector<RouteEntry> Router::entries() const {
  std::vector<RouteEntry> out;
  for (const Route& route : table_->routes) {
    if (route.group_ != nullptr) {
      std::vector<RouteEntry> inner = Router(route.group_).entries();
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      continue;
    }
    out.push_back({route.path_, route.kind_ != Route::PathKind::exact, route.methods_});
  }
  return out;
}

Handler Router::handler() const {
  // The lambda holds a share of the table, so the handler outlives the Router it came from and
  // sees routes added later.
  return [table = table_](Request& req, ResponseWriter& w) { Router(table).serve(req, w); };
}

Handler strip_prefix(std::string prefix, Handler handler) {
  return [prefix = std::move(prefix), handler = std::move(handler)](Request& req,
                                                                    ResponseWriter& w) {
    if (prefix.empty()) {
      handler(req, w);
      return;
    }
    if (!req.path.starts_with(prefix)) {
      not_found(req, w);
      return;
    }
    std::string full = req.path;
    // With the prefix "/connect", "/connect/apps" reaches the handler as "/apps", and "/connect"
    // alone as an empty path. The query and request_uri stay as they were. Putting the path back
    // afterwards lets outer middleware see the full one once the handler has returned.
    req.path.erase(0, prefix.size());
    handler(req, w);
    req.path = std::move(full);
  };
}

void not_found(Request&, ResponseWriter& w) { write_error(w, "404 page not found", 404); }

}  // namespace http
