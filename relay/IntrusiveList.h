#pragma once

// Lists of objects that carry their own links: an object derives from
// TListLink<Tag> once for each kind of list (Tag) it may be on. Linking
// allocates nothing, a link is two pointers, and a link leaves its list
// when it is unlinked or destroyed, so that an object that goes away is on
// no list without anyone walking them. An object is on one list of a kind
// at most.
//
// A walk that may unlink objects (its own or others) takes them off one by
// one with PopFront, from a list of its own (TakeAll): what is unlinked
// meanwhile is simply not met, and what is linked again goes back on the
// list it was taken from.
template <class Tag>
class TListLink {
 public:
  TListLink() = default;
  ~TListLink() { Unlink(); }
  TListLink(const TListLink&) = delete;
  TListLink& operator=(const TListLink&) = delete;

  bool Linked() const { return FNext != nullptr; }
  void Unlink() {
    if (!FNext) return;
    FPrev->FNext = FNext;
    FNext->FPrev = FPrev;
    FPrev = FNext = nullptr;
  }

 private:
  template <class, class>
  friend class TIntrusiveList;
  TListLink* FPrev = nullptr;
  TListLink* FNext = nullptr;
};

// A ring through its own link, which marks both ends: no link needs to
// know its list to leave it.
template <class T, class Tag>
class TIntrusiveList {
 public:
  using Link = TListLink<Tag>;

  TIntrusiveList() { FEnds.FPrev = FEnds.FNext = &FEnds; }
  ~TIntrusiveList() { Clear(); }
  TIntrusiveList(const TIntrusiveList&) = delete;
  TIntrusiveList& operator=(const TIntrusiveList&) = delete;

  bool Empty() const { return FEnds.FNext == &FEnds; }
  T* Front() const { return Empty() ? nullptr : OwnerOf(FEnds.FNext); }
  // The first owner, from the front, that pred accepts; nullptr when none.
  template <class Pred>
  T* FindIf(Pred pred) const {
    for (Link* link = FEnds.FNext; link != &FEnds; link = link->FNext)
      if (pred(*OwnerOf(link))) return OwnerOf(link);
    return nullptr;
  }

  // At the back; an object already on a list of this kind leaves it first.
  void PushBack(T& owner) {
    Link& link = owner;
    link.Unlink();
    link.FPrev = FEnds.FPrev;
// GCC takes a walk's list on the stack, linked to objects that outlive it,
// for a dangling pointer: it cannot see that the list unlinks them as it goes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    link.FNext = &FEnds;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    FEnds.FPrev->FNext = &link;
    FEnds.FPrev = &link;
  }

  // Unlinks the first object and returns it; nullptr when empty.
  T* PopFront() {
    if (Empty()) return nullptr;
    Link* link = FEnds.FNext;
    link->Unlink();
    return OwnerOf(link);
  }

  // Moves every object of other to the back of this list, in order.
  void TakeAll(TIntrusiveList& other) {
    if (other.Empty()) return;
    Link* first = other.FEnds.FNext;
    Link* last = other.FEnds.FPrev;
    other.FEnds.FPrev = other.FEnds.FNext = &other.FEnds;
    first->FPrev = FEnds.FPrev;
    FEnds.FPrev->FNext = first;
    last->FNext = &FEnds;
    FEnds.FPrev = last;
  }

  void Clear() {
    while (!Empty()) FEnds.FNext->Unlink();
  }

 private:
  static T* OwnerOf(Link* link) { return static_cast<T*>(link); }

  // Never an owner's link: the list's own, before the first and after the last.
  Link FEnds;
};
