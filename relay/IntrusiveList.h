#pragma once

// A list of objects that carry their own link (a Node member per list they
// may be on): linking allocates nothing, and a node leaves its list when it
// is unlinked or destroyed, so that an object that goes away is on no list
// without anyone walking them. An object is on a list at most once.
//
// A walk that may unlink nodes (its own or others) takes the list's nodes
// off one by one with PopFront, from a list of its own (TakeAll): what is
// unlinked meanwhile is simply not met, and what is linked again goes back
// on the list it was taken from.
template <class T>
class TIntrusiveList {
 public:
  class Node {
   public:
    explicit Node(T& owner) : FOwner(&owner) {}
    ~Node() { Unlink(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool Linked() const { return FList != nullptr; }
    void Unlink() {
      if (FList) FList->Remove(*this);
    }

   private:
    friend class TIntrusiveList;
    T* const FOwner;
    TIntrusiveList* FList = nullptr;
    Node* FPrev = nullptr;
    Node* FNext = nullptr;
  };

  TIntrusiveList() = default;
  ~TIntrusiveList() { Clear(); }
  TIntrusiveList(const TIntrusiveList&) = delete;
  TIntrusiveList& operator=(const TIntrusiveList&) = delete;

  bool Empty() const { return FHead == nullptr; }
  T* Front() const { return FHead ? FHead->FOwner : nullptr; }
  // The first owner, from the front, that pred accepts; nullptr when none.
  template <class Pred>
  T* FindIf(Pred pred) const {
    for (const Node* node = FHead; node; node = node->FNext)
      if (pred(*node->FOwner)) return node->FOwner;
    return nullptr;
  }

  // At the back; a node already here keeps its place, one on another list
  // leaves it.
  void PushBack(Node& node) {
    if (node.FList == this) return;
    node.Unlink();
    node.FList = this;
    node.FPrev = FTail;
    node.FNext = nullptr;
    (FTail ? FTail->FNext : FHead) = &node;
    FTail = &node;
  }

  // Unlinks the first node and returns its owner; nullptr when empty.
  T* PopFront() {
    Node* node = FHead;
    if (!node) return nullptr;
    Remove(*node);
    return node->FOwner;
  }

  // Moves every node of other to the back of this list, in order.
  void TakeAll(TIntrusiveList& other) {
    while (Node* node = other.FHead) PushBack(*node);
  }

  void Clear() {
    while (FHead) Remove(*FHead);
  }

 private:
  void Remove(Node& node) {
    (node.FPrev ? node.FPrev->FNext : FHead) = node.FNext;
    (node.FNext ? node.FNext->FPrev : FTail) = node.FPrev;
    node.FList = nullptr;
    node.FPrev = node.FNext = nullptr;
  }

  Node* FHead = nullptr;
  Node* FTail = nullptr;
};
