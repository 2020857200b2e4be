// The process-wide OAuth values behind oauth.h and settings.h (internal to this library).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "vmserver/oauth/oauth.h"

namespace vmserver::oauth::detail {

struct State {
  std::mutex mu;
  PendingFlow flow;                  // guarded by mu
  std::map<Provider, Config> configs;  // guarded by mu; one entry per provider
  std::string trusted_roots_pem;     // guarded by mu
};

// Made on first use, never destroyed (request threads may still read it at exit).
State& state();

// The public settings of the four providers, before any file is read.
std::map<Provider, Config> default_configs();

}  // namespace vmserver::oauth::detail
