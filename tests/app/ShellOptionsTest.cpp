/*
 * Checks how the command line becomes ShellOptions, which UsageError text a bad one raises, what
 * the usage text names, and when NoDisplay reports that there is no display. Tables of named cases
 * drive the parameterised tests, and Parse supplies the program name each time. The display tests
 * change the process environment, so EnvironmentValue puts the old values back when each test
 * ends.
 */
#include "app/ShellOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct OptionsCase {
  const char* name;
  std::vector<const char*> args;
  bool headless;
  bool help;
  // Empty means that no port was given, which differs from port 0.
  std::optional<int> port;
};

// Makes googletest show a failing case by its name instead of its raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

ShellOptions Parse(std::vector<const char*> args) {
  // Fills the place of argv[0], so a case lists only real arguments. The vector came by value, so
  // the case itself is unchanged.
  args.insert(args.begin(), "Server");
  return ParseShellOptions(static_cast<int>(args.size()), args.data());
}

class ShellOptionsParse : public testing::TestWithParam<OptionsCase> {};

TEST_P(ShellOptionsParse, ReadsTheCommandLine) {
  const ShellOptions options = Parse(GetParam().args);
  EXPECT_EQ(options.headless, GetParam().headless);
  EXPECT_EQ(options.help, GetParam().help);
  EXPECT_EQ(options.port, GetParam().port);
}

// Both spellings, "--port 2100" and "--port=2100", must agree, and 0 and 65535 are the ends of the
// accepted range. Given "--port 1 --port=2", the later value 2 stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOptionsParse,
    testing::Values(OptionsCase{"Nothing", {}, false, false, std::nullopt},
                    OptionsCase{"Headless", {"--headless"}, true, false, std::nullopt},
                    OptionsCase{"Help", {"--help"}, false, true, std::nullopt},
                    OptionsCase{"ShortHelp", {"-h"}, false, true, std::nullopt},
                    OptionsCase{"PortSeparate", {"--port", "2100"}, false, false, 2100},
                    OptionsCase{"PortJoined", {"--port=2100"}, false, false, 2100},
                    OptionsCase{"PortZero", {"--port", "0"}, false, false, 0},
                    OptionsCase{"HighestPort", {"--port", "65535"}, false, false, 65535},
                    OptionsCase{"LastPortWins", {"--port", "1", "--port=2"}, false, false, 2},
                    OptionsCase{"Everything", {"--port", "7", "--headless", "--help"}, true, true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::vector<const char*> args;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ShellOptionsError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ShellOptionsError, RaisesUsageError) {
  try {
    Parse(GetParam().args);
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test through googletest.
    ADD_FAILURE() << "no UsageError";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// The refused numbers lie just outside the range, -1 and 65536, or are not plain digits
// throughout, as "12x" and "+80". "--port=" counts as given but empty, so its message ends after
// the colon, while "--port" alone lacks its number. "--portal=1" must not be taken for --port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOptionsError,
    testing::Values(ErrorCase{"PortWithoutNumber", {"--port"}, "--port needs a number"},
                    ErrorCase{"PortNotANumber", {"--port", "abc"}, "invalid port: abc"},
                    ErrorCase{"PortTrailingText", {"--port", "12x"}, "invalid port: 12x"},
                    ErrorCase{"PortNegative", {"--port", "-1"}, "invalid port: -1"},
                    ErrorCase{"PortTooHigh", {"--port", "65536"}, "invalid port: 65536"},
                    ErrorCase{"PortEmpty", {"--port="}, "invalid port: "},
                    ErrorCase{"PortWithPlus", {"--port", "+80"}, "invalid port: +80"},
                    ErrorCase{"WebPortWithoutNumber", {"--web-port"}, "--web-port needs a number"},
                    ErrorCase{"WebPortTooHigh", {"--web-port=70000"}, "invalid port: 70000"},
                    ErrorCase{"WebOriginWithoutValue", {"--web-origin"}, "--web-origin needs a URL"},
                    ErrorCase{"PrefixOfAnOption", {"--portal=1"}, "unknown option: --portal=1"},
                    ErrorCase{"UnknownOption", {"--verbose"}, "unknown option: --verbose"},
                    ErrorCase{"PositionalArgument", {"extra"}, "unknown option: extra"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a repeated port, a repeated --web-origin adds to the list, in command line order and in
// either spelling.
TEST(ShellOptionsTest, WebListenerOptions) {
  const ShellOptions none = Parse({"--port", "2100"});
  EXPECT_EQ(none.webPort, std::nullopt);
  EXPECT_TRUE(none.webOrigins.empty());
  const ShellOptions web =
      Parse({"--web-port", "8080", "--web-origin", "https://chat.example", "--web-origin=http://localhost:3000"});
  EXPECT_EQ(web.webPort, 8080);
  EXPECT_EQ(web.webOrigins, (std::vector<std::string>{"https://chat.example", "http://localhost:3000"}));
  // Port 0 must come through as a value, not as absent.
  EXPECT_EQ(Parse({"--web-port=0"}).webPort, 0);
}

// The program's path is shown as it was passed in, directory included.
TEST(ShellOptionsTest, UsageNamesTheProgramAndEveryOption) {
  const std::string usage = UsageText("/opt/relay/Server");
  EXPECT_TRUE(usage.starts_with("Usage: /opt/relay/Server ")) << usage;
  for (const char* option : {"--headless", "--port N", "--web-port N", "--web-origin URL", "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// Sets or unsets an environment variable for its lifetime.
class EnvironmentValue {
 public:
  // A null value unsets the variable. The old value is copied into a string first, because setenv
  // may invalidate the pointer that getenv returned.
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvironmentValue() {
    // A variable that was unset before is unset again, not left empty; one that was empty has an
    // empty saved_ string and is set back to that.
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, perhaps over a newer value.
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  // Not copied, so the name must outlive the object; the literals used here do.
  const char* name_;
  std::optional<std::string> saved_;
};

// For both variables null means unset, and "" means set but empty.
struct DisplayCase {
  const char* name;
  const char* display;
  const char* wayland;
  bool none;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class NoDisplayRule : public testing::TestWithParam<DisplayCase> {};

TEST_P(NoDisplayRule, NeedsBothVariablesUnsetOrEmpty) {
  // Both stay in force until the end of the test body and are restored even when the expectation
  // fails.
  EnvironmentValue display("DISPLAY", GetParam().display);
  EnvironmentValue wayland("WAYLAND_DISPLAY", GetParam().wayland);
  EXPECT_EQ(NoDisplay(), GetParam().none);
}

// Either variable with a value is enough for a display, so only the first two cases expect none.
INSTANTIATE_TEST_SUITE_P(Cases, NoDisplayRule,
                         testing::Values(DisplayCase{"BothUnset", nullptr, nullptr, true},
                                         DisplayCase{"BothEmpty", "", "", true},
                                         DisplayCase{"X11", ":0", nullptr, false},
                                         DisplayCase{"Wayland", nullptr, "wayland-0", false},
                                         DisplayCase{"Both", ":1", "wayland-1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
