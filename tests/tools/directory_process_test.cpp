// pelmor-directory as a user runs it: the built directory with real senders registering, read
// back over HTTP as the list page does.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;
using ::testing::HasSubstr;

// The status stays at -1 when no HTTP answer came at all, so it matches no expected code.
struct Answer {
  long status = -1;
  std::string body;
};

// libcurl may call this several times for one answer, so it appends. Returning anything but size *
// count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A blocking request with plain libcurl; a POST when `body` is given.
Answer request(const std::string& url, std::optional<std::string> body = std::nullopt) {
  Answer answer;
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (body) {
    // libcurl does not copy the body, so it has to live until the transfer is done; the parameter
    // does. Giving the size keeps libcurl from measuring it with strlen.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  }
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  // Freed after the transfer, because the handle uses the list while performing.
  curl_slist_free_all(headers);
  return answer;
}

struct Directory {
  std::unique_ptr<ChildProcess> process;
  std::string base_url;
};

// Port 0 lets the system pick a free port, so the address has to be learned from the banner. The
// program name goes first as argv[0], and the caller's args follow the port.
Directory start_directory(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), {DIRECTORY_EXE, "--port", "0"});
  Directory directory;
  directory.process = std::make_unique<ChildProcess>(DIRECTORY_EXE, std::move(args),
                                                     ChildProcess::Options{.env = std::move(env)});
  const auto line =
      directory.process->wait_for_text(Stream::out, "  senders: --directory-url ", 20s);
  // ASSERT needs a function returning void, so a missing banner is recorded here and leaves
  // base_url empty.
  EXPECT_TRUE(line) << "no banner";
  if (line) {
    directory.base_url = line->substr(line->rfind(' ') + 1);
  }
  return directory;
}

std::string text_of(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The banner value after `label` (for example "  [direct] certhash: ").
std::string banner_value(ChildProcess& process, const std::string& label) {
  const auto line = process.wait_for_text(Stream::out, label, 20s);
  // Cuts by length, so label has to include the line's leading spaces. A label that does not show
  // up within 20 seconds gives an empty string.
  return line ? line->substr(label.size()) : std::string();
}

std::optional<nlohmann::json> source_named(const nlohmann::json& list, const std::string& name) {
  for (const auto& source : list["sources"]) {
    if (source["name"] == name) {
      return source;
    }
  }
  return std::nullopt;
}

// Polls /sources until `done` holds for it; the last list either way.
nlohmann::json sources_until(const Directory& directory,
                             const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json list;
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    const auto answer = request(directory.base_url + "/sources");
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw, and
    // the loop tries again. done sees just lists that came with status 200.
    list = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status == 200 && !list.is_discarded() && done(list)) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return list;
}

TEST(DirectoryProcess, BannerShowsALoopbackAddressAndTheRealKeepTime) {
  auto directory = start_directory({});
  EXPECT_THAT(directory.base_url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_TRUE(directory.process->wait_for_text(Stream::out,
                                               "  keep   : 45s after the last registration", 5s));
  const auto help = run_to_end(DIRECTORY_EXE, {DIRECTORY_EXE, "--help"}, 30s);
  ASSERT_TRUE(help.status);
  EXPECT_EQ(*help.status, 0);
  std::string text;
  // Joined with spaces, so a phrase that the help text wraps onto the next line can still be
  // found.
  for (const auto& line : help.out) {
    text += line + " ";
  }
  EXPECT_THAT(text, HasSubstr("not a production service"));
  EXPECT_THAT(text, HasSubstr("secure context"));
}

TEST(DirectoryProcess, APortInUseSaysWhichAndHowToChooseAnother) {
  // This one has to stay alive through the second run, since it holds the port.
  auto first = start_directory({});
  const auto port = first.base_url.substr(first.base_url.rfind(':') + 1);
  const auto second = run_to_end(DIRECTORY_EXE, {DIRECTORY_EXE, "--port", port}, 30s);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(*second.status, 1);
  std::string text;
  for (const auto& line : second.err) {
    text += line + "\n";
  }
  EXPECT_THAT(text, HasSubstr("TCP port " + port + " is already in use"));
  EXPECT_THAT(text, HasSubstr("choose another with --port"));
}

TEST(DirectoryProcess, ListsWhatSendersRegisterAndDropsThemAfterTheKeepTime) {
  // The keep time is 1500 ms and the senders pause 300 ms between registrations, about five per
  // keep time, so one late registration does not drop a source.
  auto directory = start_directory({"--relay-url", "https://localhost:4435", "--relay-certhash",
                                    "cmVsYXktY2VydGhhc2gtZm9yLXRlc3RzLW9ubHkuLi4="},
                                   {"PELMOR_TEST_DIRECTORY_KEEP_MS=1500"});
  const std::string pause = "PELMOR_TEST_REGISTER_PAUSE_MS=300";
  // The quotes and the space in the name go through JSON, the relay URL and the log, and the slash
  // added to the directory URL must make no difference. The test starts no relay: the uplink port
  // is just a free one, and relay_ok is expected to be true all the same.
  ChildProcess direct(
      PELMOR_EXE,
      {PELMOR_EXE, "--name", "cam \"1\"", "--wt-port", std::to_string(free_udp_port()),
       "--relay-host", "127.0.0.1", "--relay-uplink-port", std::to_string(free_udp_port()),
       "--relay-insecure", "--directory-url", directory.base_url + "/"},
      {.env = {pause}});
  // Has neither a direct address nor relay options, so the list must show null for both.
  ChildProcess hidden(
      PELMOR_EXE,
      {PELMOR_EXE, "--name", "cam-2", "--no-direct", "--directory-url", directory.base_url},
      {.env = {pause}});
  const auto url = banner_value(direct, "  [direct] url    : ");
  const auto certhash = banner_value(direct, "  [direct] certhash: ");

  // Waits for both names in one list, as either sender may register first.
  auto list = sources_until(directory, [](const nlohmann::json& l) {
    return source_named(l, "cam \"1\"") && source_named(l, "cam-2");
  });
  const auto one = source_named(list, "cam \"1\"");
  const auto two = source_named(list, "cam-2");
  ASSERT_TRUE(one && two) << list.dump();
  EXPECT_EQ((*one)["direct"], (nlohmann::json{{"url", url}, {"hash", certhash}}));
  EXPECT_EQ((*one)["relay_ok"], true);
  EXPECT_EQ((*one)["relay"]["url"], "https://localhost:4435/cam%20%221%22");
  EXPECT_EQ((*one)["relay"]["certhash"], "cmVsYXktY2VydGhhc2gtZm9yLXRlc3RzLW9ubHkuLi4=");
  EXPECT_TRUE((*two)["direct"].is_null());
  EXPECT_EQ((*two)["relay_ok"], false);
  EXPECT_TRUE((*two)["relay"].is_null());
  EXPECT_TRUE(directory.process->wait_for_text(
      Stream::out, "+ [source] cam \"1\": direct " + url + " (certhash " + certhash + ")", 5s));
  // Every registration was answered with success: the senders print nothing about it.
  EXPECT_TRUE(direct.wait_for_count(Stream::out, "Serving", 1, 5s));
  // At a 300 ms pause this leaves room for about three more registrations, so a later complaint
  // would be seen too.
  std::this_thread::sleep_for(1s);
  for (auto* sender : {&direct, &hidden}) {
    for (const auto& line : sender->lines(Stream::err)) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("[reg]")));
    }
  }

  // The first sender goes; the second keeps registering, so it outlives the keep time.
  direct.kill(9);
  EXPECT_TRUE(directory.process->wait_for_text(
      Stream::out, "- [source] cam \"1\" expired: no registration for 1500ms", 20s));
  list = sources_until(directory,
                       [](const nlohmann::json& l) { return !source_named(l, "cam \"1\""); });
  EXPECT_FALSE(source_named(list, "cam \"1\"")) << list.dump();
  // Longer than the 1500 ms keep time, so cam-2 is listed afterwards only if it went on
  // registering. The predicate below accepts the first good list.
  std::this_thread::sleep_for(2s);
  list = sources_until(directory, [](const nlohmann::json&) { return true; });
  EXPECT_TRUE(source_named(list, "cam-2")) << list.dump();
  // A zero wait looks at what has been printed so far; with a longer one, a passing test would sit
  // out the full timeout.
  EXPECT_FALSE(directory.process->wait_for_text(Stream::out, "- [source] cam-2", 0s));
}

TEST(DirectoryProcess, ServesItsPagesAndAnswersBadRequests) {
  auto directory = start_directory({});
  const auto page = request(directory.base_url + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Live sources"));
  // Must match the file byte for byte, hence the binary read in text_of.
  EXPECT_EQ(request(directory.base_url + "/viewer.html").body, text_of(WEB_DIR "/viewer.html"));
  EXPECT_EQ(request(directory.base_url + "/viewer.js").body, text_of(WEB_DIR "/viewer.js"));

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> body;
    long status;
  };
  // A row without a body is a GET, one with a body a POST. The 102,400 spaces are not JSON either,
  // yet 413 is expected, so size counts before content. Only the last row registers anything,
  // which the count of one source below depends on.
  const std::vector<Case> cases{
      {"unknown path", "/nothing", std::nullopt, 404},
      {"register by GET", "/register", std::nullopt, 405},
      {"not JSON", "/register", std::string("hello"), 400},
      {"no name", "/register", std::string(R"({"direct":null,"relay_ok":false})"), 400},
      {"too large", "/register", std::string(100 * 1024, ' '), 413},
      {"POST elsewhere", "/sources", std::string("{}"), 405},
      {"a good one", "/register", std::string(R"({"name":"x","direct":null,"relay_ok":false})"),
       204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(directory.base_url + c.path, c.body).status, c.status) << c.name;
  }
  EXPECT_TRUE(directory.process->wait_for_text(
      Stream::err, "[directory] refused a registration: the body is not JSON", 5s));
  // A refused registration lists nothing.
  const auto list = nlohmann::json::parse(request(directory.base_url + "/sources").body);
  ASSERT_EQ(list["sources"].size(), 1u);
  EXPECT_EQ(list["sources"][0]["name"], "x");
}

}  // namespace
}  // namespace pelmor::testing
