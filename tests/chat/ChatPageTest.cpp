/*
 * Checks the resources from ChatPageResources against the page files on disk under RELAY_PAGE_DIR,
 * and the page's own links against those same resources. One test goes by a fixed table of paths;
 * the other takes the src and href values out of the body served at "/". Both look a resource up
 * by its exact path, so a link must be written just as the resource's path is.
 */
#include "chat/ChatPage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A file that does not open fails the test yet still yields an empty string, so the caller goes
// on.
std::string PageFile(const std::string& name) {
  std::ifstream in(std::string(RELAY_PAGE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result points into resources, so it holds only while that vector lives unchanged; null means
// no such path.
const TWebResource* Find(const std::vector<TWebResource>& resources, std::string_view path) {
  const auto it = std::find_if(resources.begin(), resources.end(),
                               [&](const TWebResource& r) { return r.path == path; });
  return it == resources.end() ? nullptr : &*it;
}

// The values of every src="..." and href="..." in html.
std::vector<std::string> Links(std::string_view html) {
  std::vector<std::string> links;
  // The leading space keeps names that merely end alike, such as data-src, from matching.
  for (const std::string_view attribute : {" src=\"", " href=\""}) {
    for (auto at = html.find(attribute); at != std::string_view::npos; at = html.find(attribute, at + 1)) {
      const auto begin = at + attribute.size();
      // With src at 10, begin is 16 and a closing quote at 24 gives the 8 characters of /chat.js.
      links.emplace_back(html.substr(begin, html.find('"', begin) - begin));
    }
  }
  return links;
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
  // Catches a resource that the table lacks; the lookups below catch the reverse.
  EXPECT_EQ(resources.size(), std::size(cases));
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.path);
    const TWebResource* resource = Find(resources, c.path);
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->contentType, c.contentType);
    EXPECT_EQ(resource->page, c.page);
    const std::string bytes = PageFile(c.file);
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(resource->body, bytes);
  }
}

// A renamed file or a link to one never embedded shows as a broken page.
TEST(ChatPage, EveryLinkOfThePageIsServed) {
  const std::vector<TWebResource> resources = ChatPageResources();
  const TWebResource* page = Find(resources, "/");
  ASSERT_NE(page, nullptr);
  const std::vector<std::string> links = Links(page->body);
  for (const std::string& link : links) EXPECT_NE(Find(resources, link), nullptr) << link;
  // Without this, a page in which no links were found would pass the loop above.
  EXPECT_THAT(links, testing::IsSupersetOf({"/chat.js", "/chat.css"}));
}

}  // namespace
