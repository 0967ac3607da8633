#include "relay/IntrusiveList.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

struct OnList;

struct Item : TListLink<OnList> {
  explicit Item(char name) : name(name) {}
  char name;
};

using ItemList = TIntrusiveList<Item, OnList>;

// Five items, a to e, linked in order; each case acts on them and then
// reads what is left.
struct Items {
  Items() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i] = std::make_unique<Item>(static_cast<char>('a' + i));
      list.PushBack(*items[i]);
    }
  }
  Item& operator[](char name) { return *items[static_cast<std::size_t>(name - 'a')]; }
  void Destroy(char name) { items[static_cast<std::size_t>(name - 'a')].reset(); }
  // Takes every item off a list, in order, and names them.
  static std::string Drain(ItemList& from) {
    std::string names;
    while (Item* item = from.PopFront()) names += item->name;
    return names;
  }

  ItemList list;
  std::array<std::unique_ptr<Item>, 5> items;
  // What a walk met, in order.
  std::string met;
};

struct ListCase {
  const char* name;
  std::function<void(Items&)> act;
  std::string met;
  std::string left;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class IntrusiveList : public testing::TestWithParam<ListCase> {};

TEST_P(IntrusiveList, KeepsOrderAsNodesComeAndGo) {
  Items items;
  GetParam().act(items);
  EXPECT_EQ(items.met, GetParam().met);
  EXPECT_EQ(Items::Drain(items.list), GetParam().left);
  EXPECT_TRUE(items.list.Empty());
  for (const auto& item : items.items) {
    if (item) {
      EXPECT_FALSE(item->Linked()) << item->name << " is still linked after the list was drained";
    }
  }
}

// A walk that, on meeting c, unlinks e (not met yet) and a (met already),
// and links a and b again: they go back on the list walked from, not on
// the walk.
void WalkUnlinkingAndRelinking(Items& items) {
  ItemList walking;
  walking.TakeAll(items.list);
  EXPECT_TRUE(items.list.Empty());
  while (Item* item = walking.PopFront()) {
    items.met += item->name;
    if (item->name == 'c') {
      items['e'].Unlink();
      items['a'].Unlink();
      items.list.PushBack(items['b']);
      items.list.PushBack(items['a']);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntrusiveList,
    testing::Values(ListCase{"LinkedInOrder", [](Items&) {}, "", "abcde"},
                    ListCase{"UnlinkInTheMiddle", [](Items& i) { i['c'].Unlink(); }, "", "abde"},
                    ListCase{"UnlinkFirstAndLast",
                             [](Items& i) {
                               i['a'].Unlink();
                               i['e'].Unlink();
                             },
                             "", "bcd"},
                    ListCase{"UnlinkTwiceChangesNothing",
                             [](Items& i) {
                               i['b'].Unlink();
                               i['b'].Unlink();
                             },
                             "", "acde"},
                    ListCase{"LinkedAgainGoesLast", [](Items& i) { i.list.PushBack(i['b']); }, "", "acdeb"},
                    ListCase{"UnlinkedThenLinkedGoesLast",
                             [](Items& i) {
                               i['b'].Unlink();
                               i.list.PushBack(i['b']);
                             },
                             "", "acdeb"},
                    ListCase{"DestroyedLinkedNodesLeave",
                             [](Items& i) {
                               i.Destroy('a');
                               i.Destroy('c');
                               i.Destroy('e');
                             },
                             "", "bd"},
                    ListCase{"UnlinkWhileWalking", WalkUnlinkingAndRelinking, "abcd", "ba"},
                    ListCase{"DestroyedWhileWalking",
                             [](Items& i) {
                               ItemList walking;
                               walking.TakeAll(i.list);
                               while (Item* item = walking.PopFront()) {
                                 i.met += item->name;
                                 if (item->name == 'b') i.Destroy('d');
                               }
                             },
                             "abce", ""},
                    ListCase{"LinkedOnAnotherListMoves",
                             [](Items& i) {
                               ItemList other;
                               other.PushBack(i['d']);
                               other.PushBack(i['b']);
                               i.met = Items::Drain(other);
                             },
                             "db", "ace"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list that goes first unlinks what it holds: the nodes live on, on no
// list, and may be destroyed or linked again.
TEST(IntrusiveListLife, AListDestroyedFirstLeavesItsNodesUnlinked) {
  Item a('a');
  Item b('b');
  {
    ItemList list;
    list.PushBack(a);
    list.PushBack(b);
  }
  EXPECT_FALSE(a.Linked());
  EXPECT_FALSE(b.Linked());
  ItemList again;
  again.PushBack(b);
  EXPECT_EQ(again.Front(), &b);
  again.Clear();
  EXPECT_FALSE(b.Linked());
  EXPECT_EQ(again.PopFront(), nullptr);
}

// A search goes from the front and meets only what is still linked.
TEST(IntrusiveListSearch, FindsTheFirstLinkedMatchFromTheFront) {
  Items items;
  const auto fromC = [](const Item& item) { return item.name >= 'c'; };
  EXPECT_EQ(items.list.FindIf(fromC), &items['c']);
  items['c'].Unlink();
  items.Destroy('d');
  EXPECT_EQ(items.list.FindIf(fromC), &items['e']);
  EXPECT_EQ(items.list.FindIf([](const Item& item) { return item.name == 'z'; }), nullptr);
  items.list.Clear();
  EXPECT_EQ(items.list.FindIf([](const Item&) { return true; }), nullptr);
}

}  // namespace
