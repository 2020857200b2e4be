/*
 * Checks GoogleClient, together with its export table and time parser, against a scripted fake of
 * the Drive API. Ids pass from drive lists and listings into metadata and read calls, and
 * drive_client yields a further client bound to one shared drive while the original keeps
 * addressing My Drive. Documents that need exporting get their name, size and content from the
 * export, so several tests follow one document through more than one call. The fake's record
 * proves which calls send nothing and which results are remembered, and it is reset where older
 * requests would disturb a check.
 */
#include "vmserver/accounts/google_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/fake_api.h"
#include "cloud/gdrive/client.h"
#include "storage/files/file.h"
#include "vmcontrol/logger/logger.h"

namespace {

using cloud_test::FakeApi;

// The expected export of "plan", 17 bytes long: "PK", two control bytes and 13 characters of text.
// The blank after \x04 ends the hex escape, which would otherwise swallow any hex digits that
// follow.
const std::string kDocx = std::string("PK\x03\x04 plan as docx");

class GoogleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    api = std::make_shared<gdrive::Client>(fake.client(), gdrive::Settings{fake.origin() + "/drive/v3/"}, "tok");
    client = std::make_shared<vmserver::accounts::GoogleClient>(api);
  }
  FakeApi fake{"fake_gdrive.py"};
  std::shared_ptr<gdrive::Client> api;
  std::shared_ptr<vmserver::accounts::GoogleClient> client;
};

// Turns a read failure into "<error text>", so a comparison with the expected content fails and
// prints the reason.
std::string read_text(base::ByteSource& s) {
  auto all = base::read_all(s);
  return all ? std::string(all->begin(), all->end()) : "<" + all.error().text() + ">";
}

TEST_F(GoogleClientTest, DetailsAndDrives) {
  auto d = client->get_account_details();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->account_id, "ada@example.invalid");
  EXPECT_EQ(d->email, "ada@example.invalid");
  EXPECT_EQ(d->name, "Ada Lovelace");
  EXPECT_EQ(d->provider, "googledrive");
  auto drives = client->list_drives("u-googledrive");
  ASSERT_TRUE(drives) << drives.error().text();
  std::vector<std::string> rows;
  for (const auto& r : *drives) {
    // Packs name, main flag, user and drive id into one row. The brackets make an empty drive id
    // visible: My Drive ends in "[]".
    rows.push_back(r.name + (r.main_drive ? " main" : "") + " " + r.user_id + " [" + r.drive_id + "]");
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"My Drive main u-googledrive []", "Team A u-googledrive [sd1]",
                                            "Team B u-googledrive [sd2]"}));
  auto w = client->create_file("x");
  ASSERT_TRUE(w);
  // Success with a null pointer: the call is accepted, but there is no writer to use.
  EXPECT_EQ(*w, nullptr);
}

// Every shared drive of the first page is offered, after "My Drive": all 25 of an account with
// 25, and the first 100 of one with more.
TEST_F(GoogleClientTest, SharedDrivesOfTheFirstPageAreAllOffered) {
  // The counts lie on both sides of the page limit of 100. For 25 the list has 26 entries, for 100
  // it has 101, and for 101 and 150 it stays at 101.
  for (int count : {25, 100, 101, 150}) {
    fake.control("POST", "/_test/shared-drives", std::to_string(count));
    auto drives = client->list_drives("u");
    ASSERT_TRUE(drives) << drives.error().text();
    const std::size_t offered = static_cast<std::size_t>(std::min(count, 100));
    ASSERT_EQ(drives->size(), 1 + offered) << count;
    EXPECT_EQ(drives->front().name, "My Drive");
    EXPECT_TRUE(drives->front().main_drive);
    // Index 0 is My Drive, so shared drive number i sits at index i and the loop starts at 1.
    for (std::size_t i = 1; i <= offered; ++i) {
      const auto& d = (*drives)[i];
      EXPECT_EQ(d.drive_id, "sd" + std::to_string(i)) << count;
      EXPECT_FALSE(d.main_drive) << count;
    }
    EXPECT_EQ(drives->back().name, "Team " + std::to_string(offered)) << count;
  }
}

std::vector<std::string> names(const std::vector<storage::files::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id + " " + f.name + " " + f.type);
  return out;
}

// A mount of a shared drive works through a client of that drive: its root is the drive's
// folder, its files are listed and read in that drive, and the account's own client still
// addresses My Drive.
TEST_F(GoogleClientTest, SharedDriveClientsAddressTheirDrive) {
  // Success holding null means that no separate client is needed and the account's own one serves
  // the drive. This is settled without a request.
  auto mine = client->drive_client("My Drive", "");
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(*mine, nullptr);
  EXPECT_TRUE(fake.requests().empty());

  // A given id wins over the name: "Team B" with sd1 addresses sd1, and "My Drive" with sd2
  // addresses sd2. Without an id the name is looked up, and an unknown name falls back to null. An
  // unknown id is an error even when the name exists, as with "Team A" and sd9.
  struct Case {
    const char* name;
    const char* id;
    const char* addressed;  // "" for My Drive, "!" for an error
  } cases[] = {
      {"Team A", "", "sd1"}, {"Team B", "", "sd2"}, {"Team B", "sd1", "sd1"},
      {"Elsewhere", "", ""}, {"Team A", "sd9", "!"}, {"My Drive", "sd2", "sd2"},
  };
  for (const auto& c : cases) {
    auto got = client->drive_client(c.name, c.id);
    if (std::string(c.addressed) == "!") {
      EXPECT_FALSE(got) << c.name << " " << c.id;
      continue;
    }
    ASSERT_TRUE(got) << c.name << " " << c.id << ": " << got.error().text();
    // A null client has no drive id to ask for, so it is mapped to "", the table's mark for My
    // Drive.
    EXPECT_EQ(*got ? (*got)->shared_drive_id() : std::string(), c.addressed) << c.name << " " << c.id;
  }

  auto team = client->drive_client("Team A", "");
  // Both levels are needed: the first test covers a failed call, the second a successful one that
  // returned null, which the calls below would dereference.
  ASSERT_TRUE(team && *team);
  auto root = (*team)->get_file_metadata("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "Team A");
  auto top = (*team)->list_directory("");
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(names(*top), (std::vector<std::string>{"sd1specs Specs directory", "sd1notes notes.txt file",
                                                   "sd1road Roadmap.docx file"}));
  auto specs = (*team)->list_directory("sd1specs");
  ASSERT_TRUE(specs) << specs.error().text();
  EXPECT_EQ(names(*specs), (std::vector<std::string>{"sd1spec spec.txt file"}));
  auto notes = (*team)->get_file_metadata("sd1notes");
  ASSERT_TRUE(notes) << notes.error().text();
  // The size equals the length of the content read further down: "team notes" has 10 bytes.
  EXPECT_EQ(notes->size, 10);
  auto read = (*team)->read_file("sd1notes");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read_text(**read), "team notes");
  auto road = (*team)->read_file("sd1road");
  ASSERT_TRUE(road) << road.error().text();
  EXPECT_EQ(read_text(**road), std::string("PK\x03\x04 roadmap as docx"));

  auto empty = client->drive_client("Team B", "");
  ASSERT_TRUE(empty && *empty);
  auto none = (*empty)->list_directory("");
  ASSERT_TRUE(none) << none.error().text();
  // A drive without files gives an empty list and no error.
  EXPECT_TRUE(none->empty());

  // The account's own client: My Drive, where the shared drive's files are not found.
  auto own = client->list_directory("");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 5u);
  EXPECT_FALSE(client->read_file("sd1notes"));
}

TEST_F(GoogleClientTest, ListingGathersPagesAndNamesExports) {
  auto root = client->list_directory("");
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> rows;
  for (const auto& f : *root) rows.push_back(f.id + " " + f.name + " " + f.type + " " + std::to_string(f.size));
  // Exported documents show size 0 in a listing, although get_file_metadata reports a real size
  // for "plan". The size of "uni" is 8 because it counts bytes: the snowman takes 3 in UTF-8 and "
  // snow" takes 5.
  EXPECT_EQ(rows, (std::vector<std::string>{"docs Docs directory 0", "plan Plan.docx file 0", "form Survey file 0",
                                            "empty empty.bin file 0", "uni na\u00efve \u2603.txt file 8"}));
  EXPECT_EQ((*root)[4].mod_time.to_string(), "2024-01-02T03:04:05.678Z");
  auto reqs = fake.requests();
  // The five entries came in two pages. The empty id was sent as 'root' in the query, and the
  // second request repeats the listing with the page token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(cloud_test::str(reqs[0], "query").starts_with("q=%27root%27+in+parents&")) << cloud_test::str(reqs[0], "query");
  EXPECT_TRUE(cloud_test::str(reqs[1], "query").ends_with("&pageToken=3"));

  auto nested = client->list_directory("docs");
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ((*nested)[0].name, "inner.txt");
}

TEST_F(GoogleClientTest, MetadataCarriesExportNameAndSize) {
  auto root = client->get_file_metadata("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "My Drive");
  EXPECT_EQ(root->type, "directory");
  EXPECT_TRUE(fake.requests().empty());

  // The first round fetches the metadata and then exports the document to learn its length; the
  // second fetches the metadata again but reuses the measured size. That makes three requests, not
  // four.
  for (int i = 0; i < 2; ++i) {
    auto plan = client->get_file_metadata("plan");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->name, "Plan.docx");
    EXPECT_EQ(plan->size, static_cast<std::int64_t>(kDocx.size()));
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);  // get, export, get: the size is measured once
  EXPECT_EQ(cloud_test::str(reqs[0], "query"), "fields=id%2Cname%2CmimeType%2Csize%2CmodifiedTime");
  EXPECT_EQ(cloud_test::str(reqs[1], "path"), "/drive/v3/files/plan/export");

  auto file = client->get_file_metadata("uni");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 8);
  EXPECT_EQ(file->type, "file");
  auto folder = client->get_file_metadata("docs");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, "directory");
  EXPECT_EQ(folder->name, "Docs");

  auto missing = client->get_file_metadata("nothere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "[path-dne]: path does not exist: gdrive: 404: File not found: nothere.");
}

TEST_F(GoogleClientTest, ReadsExportsAndContent) {
  auto plan = client->read_file("plan");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(read_text(**plan), kDocx);
  auto form = client->read_file("form");
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(read_text(**form), "%PDF-1.4 survey");
  // The form is exported as PDF even though its listed name, "Survey", gets no extension.
  EXPECT_TRUE(cloud_test::str(fake.requests().back(), "query").starts_with("mimeType=application%2Fpdf"));
  auto uni = client->read_file("uni");
  ASSERT_TRUE(uni);
  EXPECT_EQ(read_text(**uni), "\u2603 snow");
  auto missing = client->read_file("nothere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::has_code(missing.error(), "path-dne"));
}

TEST_F(GoogleClientTest, ForeignIdsSendNothing) {
  // Listing places an id between quotes in the search expression, and lookups place it in the URL
  // path, so a quote, slash, ".." or blank could change what is addressed. Such ids are answered
  // with path-dne before anything is sent.
  for (const std::string id : {"x' or 'a'='a", "a/b", "..", "id with blank"}) {
    auto m = client->get_file_metadata(id);
    auto l = client->list_directory(id);
    auto r = client->read_file(id);
    // A call that succeeded contributes a null pointer, which the assertion below reports. The
    // pointers refer into m, l and r, which live until the end of this round.
    for (const base::Error* e : {m ? nullptr : &m.error(), l ? nullptr : &l.error(), r ? nullptr : &r.error()}) {
      ASSERT_NE(e, nullptr) << id;
      EXPECT_TRUE(base::has_code(*e, "path-dne")) << id;
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Log output that appends to a string under a lock, so writes from several threads cannot
// interleave within the text.
class Lines : public vmcontrol::TextWriter {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu);
    all += text;
  }
  std::mutex mu;
  std::string all;
};

// Counts occurrences by restarting one character after each hit, so overlapping ones count too:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(GoogleClientTest, ModifiedTimes) {
  auto lines = std::make_shared<Lines>();
  vmcontrol::get_logger().add_output(lines, vmcontrol::LogLevel::Error);
  EXPECT_EQ(vmserver::accounts::parse_modified_time("2024-01-02T03:04:05.678Z").to_string(), "2024-01-02T03:04:05.678Z");
  // A time without milliseconds is not accepted: it gives the zero time and one log line. The good
  // time before it adds none, hence the count of 1 below.
  EXPECT_TRUE(vmserver::accounts::parse_modified_time("2024-01-02T03:04:05Z").is_zero());
  // The logger is closed before the text is examined, and the further bad times come after the
  // count, so they cannot change it.
  vmcontrol::get_logger().close();
  EXPECT_EQ(count(lines->all, "could not parse modified time"), 1u) << lines->all;

  // Each value breaks the format in its own way: empty, two fraction digits, an offset in place of
  // Z, month 13, and a blank in place of T.
  for (const char* bad : {"", "2024-01-02T03:04:05.67Z", "2024-01-02T03:04:05.678+00:00", "2024-13-02T03:04:05.678Z",
                          "2024-01-02 03:04:05.678Z"}) {
    EXPECT_TRUE(vmserver::accounts::parse_modified_time(bad).is_zero()) << bad;
  }
  auto inner = client->get_file_metadata("inner");
  ASSERT_TRUE(inner);
  // The lookup itself succeeds with a zero time, so a missing or unusable time does not hide the
  // file.
  EXPECT_TRUE(inner->mod_time.is_zero());
}

// Pins the export type and the added extension for each kind of document. Drawings and forms both
// become PDF, but a form gets an empty extension, so its name stays as it is; text/plain has no
// export format at all.
TEST(GoogleExport, Table) {
  struct Case {
    const char* mime;
    bool exported;
    const char* as;
    const char* ext;
  } cases[] = {
      {"application/vnd.google-apps.document", true,
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.google-apps.spreadsheet", true,
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.google-apps.presentation", true,
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.google-apps.drawing", true, "application/pdf", ".pdf"},
      {"application/vnd.google-apps.form", true, "application/pdf", ""},
      {"text/plain", false, "", ""},
  };
  for (const auto& c : cases) {
    auto f = vmserver::accounts::export_format(c.mime);
    ASSERT_EQ(f.has_value(), c.exported) << c.mime;
    // A type that is not exported has no value, so the fields below must not be read.
    if (!f) continue;
    EXPECT_EQ(f->mime_type, c.as);
    EXPECT_EQ(f->extension, c.ext);
  }
}

TEST_F(GoogleClientTest, BadAnswersAndRenewal) {
  // Cut-off JSON, HTML, an object without files, and a file whose id is an array must each make
  // the listing fail.
  for (const char* a : {R"({"body":"{\"files\": ["})", R"({"body":"<html></html>"})", R"({"json":{"kind":"x"}})",
                        R"({"json":{"files":[{"id":[]}]}})"}) {
    fake.queue(a);
    EXPECT_FALSE(client->list_directory("")) << a;
  }
  fake.accept_token("new");
  client->renew_token({"new", "bearer", "", {}});
  // Clears the requests sent with the old token, so that the loop below sees just those made after
  // the renewal, drive listing included.
  fake.reset();
  ASSERT_TRUE(client->get_account_details());
  ASSERT_TRUE(client->list_directory(""));
  ASSERT_TRUE(client->get_file_metadata("uni"));
  ASSERT_TRUE(client->read_file("uni"));
  ASSERT_TRUE(client->list_drives("u"));
  for (const auto& req : fake.requests()) EXPECT_EQ(cloud_test::header(req, "Authorization"), "Bearer new");
}

}  // namespace
