#include "ops/MetricsText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(MetricsText, WritesEachFamilyWithItsHelpTypeAndSamples) {
  TMetricsText text;
  text.Family("chat_relay_polls_total", TMetricsText::TType::Counter, "Polls received.");
  text.Sample(std::uint64_t{18446744073709551615u});
  text.Family("chat_relay_connections", TMetricsText::TType::Gauge, "Connections open.");
  text.Sample(std::uint64_t{3}, {{"listener", "chat"}, {"transport", "tcp"}});
  text.Sample(std::uint64_t{0}, {{"listener", "web"}, {"transport", "websocket"}});
  EXPECT_EQ(text.Take(),
            "# HELP chat_relay_polls_total Polls received.\n"
            "# TYPE chat_relay_polls_total counter\n"
            "chat_relay_polls_total 18446744073709551615\n"
            "# HELP chat_relay_connections Connections open.\n"
            "# TYPE chat_relay_connections gauge\n"
            "chat_relay_connections{listener=\"chat\",transport=\"tcp\"} 3\n"
            "chat_relay_connections{listener=\"web\",transport=\"websocket\"} 0\n");
  EXPECT_EQ(text.Take(), "") << "Take starts the writer again";
}

// Label values may hold quotes, backslashes and line feeds; HELP text the
// last two. Left as they are, they would end the value or the line.
TEST(MetricsText, EscapesWhatWouldEndAValueOrALine) {
  TMetricsText text;
  text.Family("m", TMetricsText::TType::Gauge, "a \\ b\nc \"d\"");
  text.Sample(std::uint64_t{1}, {{"v", "say \"hi\"\\\n"}});
  EXPECT_EQ(text.Take(),
            "# HELP m a \\\\ b\\nc \"d\"\n"
            "# TYPE m gauge\n"
            "m{v=\"say \\\"hi\\\"\\\\\\n\"} 1\n");
}

TEST(MetricsText, WritesDoublesThatReadBackTheSame) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.01, "0.01"},
                        {1767000000.25, "1767000000.25"},
                        {0.1 + 0.2, "0.30000000000000004"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"},
                        {std::nan(""), "NaN"}};
  for (const Case& c : cases) {
    TMetricsText text;
    text.Family("m", TMetricsText::TType::Gauge, "h");
    text.Sample(c.value);
    EXPECT_EQ(text.Take(), std::string("# HELP m h\n# TYPE m gauge\nm ") + c.text + "\n");
  }
}

}  // namespace
