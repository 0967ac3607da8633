#pragma once

// What a router keeps in a record for its own use. The record holds it and
// never looks inside; only the router that put it there reads it.
class TRouterSlot {
 public:
  virtual ~TRouterSlot() = default;
};
