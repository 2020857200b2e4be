// The records the page declares (frontend/src/lib/launcher_api.ts and version.ts) against the
// field lists the launcher writes and reads them with: a key renamed, added or dropped on one side
// only, or one the page counts on that the launcher may leave out, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/fields.h"
#include "base/json/field.h"
#include "launcher/bundles/app_version.h"
#include "launcher/cache/settings.h"
#include "launcher/deployments/deployment_info.h"
#include "launcher/routes/running.h"
#include "launcher/updates/self_update.h"

namespace {

// Key -> whether it may be missing from a record (the launcher: left out when empty, or not
// written by every kind of the record; the page: declared optional).
using Keys = std::map<std::string, bool>;

template <typename R>
Keys launcher_keys() {
  Keys keys;
  base::apply_fields([&](const auto&... f) { ((keys[std::string(f.key)] = f.flags.has(base::json::omit_empty)), ...); },
                     R::json_fields());
  return keys;
}

// The keys of either kind of a record; those of one kind only may be missing.
Keys either(const Keys& a, const Keys& b) {
  Keys out;
  for (const auto* side : {&a, &b}) {
    const Keys& other = side == &a ? b : a;
    for (const auto& [key, missing] : *side) out[key] = missing || !other.contains(key) || other.at(key);
  }
  return out;
}

// The interfaces of one of the page's TypeScript files: name -> its keys.
std::map<std::string, Keys> page_records(const std::string& file) {
  std::ifstream in(std::string(VARNIC_SOURCE_DIR) + "/frontend/src/lib/" + file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::map<std::string, Keys> records;
  static const std::regex interface(R"(export interface (\w+) \{([^}]*)\})");
  static const std::regex member(R"((^|\n)\s*(\w+)(\?)?:)");
  for (std::sregex_iterator it(source.begin(), source.end(), interface), end; it != end; ++it) {
    Keys& keys = records[(*it)[1]];
    const std::string body = (*it)[2];
    for (std::sregex_iterator m(body.begin(), body.end(), member); m != end; ++m) keys[(*m)[2]] = (*m)[3].matched;
  }
  return records;
}

struct Pair {
  const char* page_record;
  const char* file;
  Keys launcher;
  std::set<std::string> page_leaves_out;  // written by the launcher, not read by the page
};

TEST(PageRecords, TheKeysThePageDeclaresAreTheLaunchersOwn) {
  const std::vector<Pair> pairs = {
      {"DeploymentRecord", "launcher_api.ts",
       either(launcher_keys<launcher::DeploymentInfo>(), launcher_keys<launcher::iEnclaveDeployment>()),
       {"enclaves"}},
      {"RunningRecord", "launcher_api.ts", launcher_keys<launcher::routes::iActiveApplication>(), {}},
      {"Settings", "launcher_api.ts", launcher_keys<launcher::Settings>(), {"connectUpdateBaseURL"}},
      {"RepoInfo", "launcher_api.ts", launcher_keys<launcher::ApplicationRepoInfo>(), {}},
      {"ProgramManifest", "launcher_api.ts", launcher_keys<launcher::ApplicationInfo>(), {}},
      {"IVersion", "version.ts", launcher_keys<launcher::IVersion>(), {}},
  };
  for (const Pair& pair : pairs) {
    const auto records = page_records(pair.file);
    ASSERT_TRUE(records.contains(pair.page_record)) << pair.page_record << " in " << pair.file;
    const Keys& page = records.at(pair.page_record);
    for (const auto& [key, optional] : page) {
      EXPECT_TRUE(pair.launcher.contains(key)) << pair.page_record << "." << key << ": the launcher has no such key";
      if (pair.launcher.contains(key) && pair.launcher.at(key)) {
        EXPECT_TRUE(optional) << pair.page_record << "." << key << ": the launcher may leave it out";
      }
    }
    for (const auto& [key, missing] : pair.launcher) {
      EXPECT_NE(page.contains(key), pair.page_leaves_out.contains(key))
          << pair.page_record << "." << key << ": declared by the page, or listed as left out by it, not both";
    }
    for (const std::string& key : pair.page_leaves_out) {
      EXPECT_TRUE(pair.launcher.contains(key)) << pair.page_record << "." << key << ": no longer the launcher's";
    }
  }
}

}  // namespace
