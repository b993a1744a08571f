// The published HTTP host index: an immutable search tree (a treap ordered
// by the hosts' hashes, then names, its priorities mixed from the hashes, so
// a search compares integers until it meets its host) of which every publication shares all
// nodes but the O(log n) it changed, so that registering or ending a tunnel
// among 100,000 costs a path of copies, not a copy of the whole map. Readers
// hold a root and search it without any lock. Values are weak references, so
// a copy a loop keeps never keeps a closed tunnel alive. A host's name and
// value live in one shared item that every copy of its node points to, so a
// path copy allocates the nodes alone, never the names again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv::tunnel {

template <class V>
class HostIndex {
 public:
  HostIndex() = default;

  // The value of key, or null.
  const V* Find(std::string_view key) const {
    uint64_t h = Hash(key);
    const Node* n = root_.get();
    while (n) {
      int c = Compare(h, key, *n);
      if (c == 0) return &n->item->value;
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
  }
  std::size_t Size() const { return size_; }

  // A new index with key set to value (added or replaced).
  HostIndex With(std::string key, V value) const {
    bool added = false;
    NodeP root = insert(root_, Hash(key), key, value, added);
    return HostIndex(std::move(root), size_ + (added ? 1 : 0));
  }
  // A new index without key.
  HostIndex Without(std::string_view key) const {
    bool removed = false;
    NodeP root = erase(root_, Hash(key), key, removed);
    if (!removed) return *this;
    return HostIndex(std::move(root), size_ - 1);
  }

 private:
  struct Node;
  using NodeP = std::shared_ptr<const Node>;
  struct Item {
    std::string key;
    V value;
  };
  using ItemP = std::shared_ptr<const Item>;
  struct Node {
    uint64_t hash;
    uint64_t prio;
    ItemP item;
    NodeP left, right;
  };
  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // The priority: the hash mixed (splitmix64's finaliser), independent of
  // the order the hash gives.
  static uint64_t Prio(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }
  static int Compare(uint64_t h, std::string_view key, const Node& n) {
    if (h != n.hash) return h < n.hash ? -1 : 1;
    return key.compare(n.item->key);
  }
  HostIndex(NodeP root, std::size_t size) : root_(std::move(root)), size_(size) {}

  static NodeP make(const Node& n, NodeP left, NodeP right) {
    return std::make_shared<const Node>(
        Node{n.hash, n.prio, n.item, std::move(left), std::move(right)});
  }
  static NodeP insert(const NodeP& n, uint64_t h, const std::string& key, const V& value,
                      bool& added) {
    if (!n) {
      added = true;
      return std::make_shared<const Node>(
          Node{h, Prio(h), std::make_shared<const Item>(Item{key, value}), nullptr, nullptr});
    }
    int c = Compare(h, key, *n);
    if (c == 0) {
      return std::make_shared<const Node>(
          Node{n->hash, n->prio, std::make_shared<const Item>(Item{n->item->key, value}), n->left,
               n->right});
    }
    if (c < 0) {
      NodeP l = insert(n->left, h, key, value, added);
      // The new child outranks its parent: rotate it up.
      if (l->prio > n->prio) return make(*l, l->left, make(*n, l->right, n->right));
      return make(*n, std::move(l), n->right);
    }
    NodeP r = insert(n->right, h, key, value, added);
    if (r->prio > n->prio) return make(*r, make(*n, n->left, r->left), r->right);
    return make(*n, n->left, std::move(r));
  }
  static NodeP merge(const NodeP& a, const NodeP& b) {  // every key of a below b's
    if (!a) return b;
    if (!b) return a;
    if (a->prio > b->prio) return make(*a, a->left, merge(a->right, b));
    return make(*b, merge(a, b->left), b->right);
  }
  static NodeP erase(const NodeP& n, uint64_t h, std::string_view key, bool& removed) {
    if (!n) return n;
    int c = Compare(h, key, *n);
    if (c == 0) {
      removed = true;
      return merge(n->left, n->right);
    }
    if (c < 0) {
      NodeP l = erase(n->left, h, key, removed);
      return removed ? make(*n, std::move(l), n->right) : n;
    }
    NodeP r = erase(n->right, h, key, removed);
    return removed ? make(*n, n->left, std::move(r)) : n;
  }

  NodeP root_;
  std::size_t size_ = 0;
};

}  // namespace qv::tunnel
