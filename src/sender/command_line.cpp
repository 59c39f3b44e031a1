#include "sender/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sender/utf8.hpp"

namespace pelmor::sender {
namespace {

constexpr std::string_view kAbout =
    "pelmor sender: direct WebTransport + relay uplink, encode on demand";

// The name shown in the usage line: the file name the program was started under.
std::string program_name(std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr || *argv[0] == '\0') {
    return "pelmor";
  }
  return std::filesystem::path(argv[0]).filename().string();
}

// Accepts plain decimal digits whose value is at most `max`. The parser's own conversion also
// takes signs, hexadecimal and octal forms, wraps negative numbers and saturates 64-bit
// overflow; this check runs on the text before any conversion.
CLI::Validator decimal_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return c >= '0' && c <= '9';
        });
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (!digits_only || ec != std::errc() || ptr != end || value > max) {
          return "Value " + text + " is not a decimal number from 0 to " + std::to_string(max);
        }
        return {};
      },
      "");
}

// Every option, flags included, may be given at most once.
void refuse_repeated_options(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 1) {
      throw CLI::ArgumentMismatch::AtMost(option->get_name(), 1, option->count());
    }
  }
}

// "--opt=" with nothing after the "=" gives `opt` the empty value, as "--opt ''" does; the
// parser would otherwise look for the value in the next word. Returns the words to parse, such
// words split in two; `storage` holds the split-off option names.
std::vector<const char*> with_empty_values_split(const CLI::App& app,
                                                 std::span<const char* const> argv,
                                                 std::vector<std::string>& storage) {
  std::vector<const char*> words;
  storage.reserve(argv.size());
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view word = argv[i] == nullptr ? "" : argv[i];
    if (i > 0 && word == "--") {
      // What follows is not options.
      words.insert(words.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    const CLI::Option* option = nullptr;
    if (i > 0 && word.starts_with("--") && word.ends_with('=') &&
        word.find('=') == word.size() - 1) {
      option = app.get_option_no_throw(std::string(word.substr(0, word.size() - 1)));
    }
    if (option != nullptr && option->get_expected_min() > 0) {
      words.push_back(storage.emplace_back(word.substr(0, word.size() - 1)).c_str());
      words.push_back("");
    } else {
      words.push_back(argv[i]);
    }
  }
  return words;
}

}  // namespace

std::variant<Args, ExitNow> parse_command_line(std::span<const char* const> argv) {
  Args args;
  CLI::App app{std::string(kAbout), program_name(argv)};
  app.option_defaults()->always_capture_default()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);

  app.add_option("--name", args.name,
                 "Source name — the key browsers look up and the relay routes by. Unique per "
                 "source")
      ->type_name("NAME");
  app.add_flag("--no-direct", args.no_direct,
               "Disable the direct door (force viewers through the relay)")
      ->disable_flag_override();
  app.add_option("--wt-port", args.wt_port, "UDP port for the direct WebTransport door")
      ->type_name("WT_PORT")
      ->check(decimal_up_to(UINT16_MAX));
  app.add_option("--public-host", args.public_host,
                 "Host/IP browsers use to reach this sender directly, e.g. a public IP or a LAN "
                 "address. Becomes the advertised direct URL `https://<host>:<wt-port>`")
      ->type_name("PUBLIC_HOST");
  app.add_option("--directory-url", args.directory_url,
                 "Directory base URL to register with, e.g. https://directory.example.net")
      ->type_name("DIRECTORY_URL");
  app.add_option("--relay-host", args.relay_host,
                 "Relay host to dial an uplink to (enables relay fallback), e.g. "
                 "relay.example.net")
      ->type_name("RELAY_HOST");
  app.add_option("--relay-uplink-port", args.relay_uplink_port, "Relay uplink UDP port")
      ->type_name("RELAY_UPLINK_PORT")
      ->check(decimal_up_to(UINT16_MAX));
  app.add_flag("--relay-insecure", args.relay_insecure,
               "Skip TLS verification of the relay (local testing against a self-signed relay)")
      ->disable_flag_override();
  app.add_option("--fps", args.fps)->type_name("FPS")->check(decimal_up_to(UINT32_MAX));
  // The parser reads an 8-bit integer as a character ("7" would become 55), so the quality is
  // read as a wider integer and range-checked.
  std::uint16_t quality = args.quality;
  app.add_option("--quality", quality)->type_name("QUALITY")->check(decimal_up_to(UINT8_MAX));
  app.add_option("--width", args.width)->type_name("WIDTH")->check(decimal_up_to(UINT64_MAX));
  app.add_option("--height", args.height)->type_name("HEIGHT")->check(decimal_up_to(UINT64_MAX));
  app.add_option("--page-port", args.page_port,
                 "Serve the viewer page and /status.json over plain HTTP on this TCP port (off "
                 "when not given). A page from plain HTTP may use WebTransport only when opened "
                 "from localhost, so the page listens on 127.0.0.1 unless --page-host says "
                 "otherwise")
      ->type_name("PAGE_PORT")
      ->check(decimal_up_to(UINT16_MAX));
  app.add_option("--page-host", args.page_host,
                 "Address the viewer page listens on. Browsers on other machines get no "
                 "WebTransport from a plain HTTP page: use another address only behind an HTTPS "
                 "proxy or for /status.json")
      ->type_name("PAGE_HOST");

  try {
    // Arguments must be text: the parser itself accepts any bytes.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (!is_valid_utf8(argv[i])) {
        throw CLI::ParseError("invalid UTF-8 was found in argument " + std::to_string(i),
                              CLI::ExitCodes::InvalidError);
      }
    }
    std::vector<std::string> split_names;
    const auto words = with_empty_values_split(app, argv, split_names);
    app.parse(static_cast<int>(words.size()), words.data());
    refuse_repeated_options(app);
  } catch (const CLI::CallForHelp& help) {
    app.exit(help);
    return ExitNow{0};
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return ExitNow{2};
  }
  args.quality = static_cast<std::uint8_t>(quality);
  return args;
}

}  // namespace pelmor::sender
