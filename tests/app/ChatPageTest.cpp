/*
 * Compares the resources compiled into the program with the page's source files under
 * RELAY_PAGE_DIR, then checks that the links in the embedded page lead to embedded resources. Both
 * tests look resources up by exact path through Find.
 */
#include "app/ChatPage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string PageFile(const std::string& name) {
  std::ifstream in(std::string(RELAY_PAGE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << name;
  // Stream buffer iterators skip no whitespace, and binary mode changes no line ends, so the bytes
  // compare exactly.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pointer leads into resources and is good only while that vector lives unchanged; null means
// no such path.
const TWebResource* Find(const std::vector<TWebResource>& resources, std::string_view path) {
  const auto it = std::find_if(resources.begin(), resources.end(),
                               [&](const TWebResource& r) { return r.path == path; });
  return it == resources.end() ? nullptr : &*it;
}

struct PageCase {
  const char* path;
  const char* file;
  const char* contentType;
  bool page;
};

TEST(ChatPage, EmbedsEachFileByteForByte) {
  const std::vector<TWebResource> resources = ChatPageResources();
  const PageCase cases[] = {
      {"/", "index.html", "text/html; charset=utf-8", true},
      {"/chat.js", "chat.js", "text/javascript; charset=utf-8", false},
      {"/chat.css", "chat.css", "text/css; charset=utf-8", false},
  };
  // Catches a resource that is embedded but has no case here.
  EXPECT_EQ(resources.size(), std::size(cases));
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.path);
    const TWebResource* resource = Find(resources, c.path);
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->contentType, c.contentType);
    EXPECT_EQ(resource->page, c.page);
    const std::string bytes = PageFile(c.file);
    // Without this, a file that could not be read would match an empty resource.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(resource->body, bytes);
  }
}

// A renamed file or a link to one never embedded shows as a broken page.
TEST(ChatPage, EveryLinkOfThePageIsServed) {
  const std::vector<TWebResource> resources = ChatPageResources();
  const TWebResource* page = Find(resources, "/");
  ASSERT_NE(page, nullptr);
  const std::string html(page->body);
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  const std::regex link(R"re((?:src|href)="([^"]*)")re");
  std::vector<std::string> links;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
    links.push_back((*it)[1].str());
    EXPECT_NE(Find(resources, links.back()), nullptr) << links.back();
  }
  // Keeps the test from passing on nothing: had the pattern found no link, the loop above would
  // have checked none.
  EXPECT_THAT(links, testing::IsSupersetOf({"/chat.js", "/chat.css"}));
}

}  // namespace
