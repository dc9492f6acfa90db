// The tracer family: the scan store's index, frame hashes and the per-code-object user-code cache.
//
// Everything here keeps the GIL. What relies on it:
// - the store: adding a state (test, then insert or merge), the rebuild after a clean-up pass and
//   every lookup change or read the index in the same locked step as the store's dict; each index
//   call is one indivisible step for the other traced threads, as the dict operation it shadows is,
//   and lookups hand back the stored state objects themselves;
// - the user-code cache: a hit read outside the registry's lock sees a decision wholly stored or
//   wholly cleared, never half of either;
// - the frame hash reads a live frame's line and instruction, which its own thread moves on.
// None of these loops is long enough to pay for a GIL release.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo {

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Open addressing with linear probing over one flat array: the index meets a new key on every
// stored state, and node-based maps spend most of that time allocating and chasing pointers.
// Keys are never erased; the index is rebuilt instead.
template <class Key, class Value, class Hash>
class FlatMap {
   public:
    Value* find(const Key& key) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = Hash()(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }
    const Value* find(const Key& key) const { return const_cast<FlatMap*>(this)->find(key); }

    // The value under `key`, inserted as `value` when absent; second tells whether it was.
    std::pair<Value*, bool> try_emplace(const Key& key, const Value& value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t i = Hash()(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot = Slot{key, value, true};
                ++size_;
                return {&slot.value, true};
            }
            if (slot.key == key) return {&slot.value, false};
        }
    }

    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }

   private:
    struct Slot {
        Key key;
        Value value;
        bool used;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{Key{}, Value{}, false});
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (const Slot& slot : old)
            if (slot.used) try_emplace(slot.key, slot.value);
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0, mask_ = 0;
};

struct U64Hash {
    std::size_t operator()(std::uint64_t k) const noexcept { return mix64(k); }
};

// Function stacks interned as nodes of a trie over interned elements: node 0 is the empty stack and
// a node's ancestors are exactly its element-wise prefixes, so "encloses" is an ancestor test.
class StackTrie {
   public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kMissing = UINT32_MAX;

    StackTrie() { nodes_.push_back({kMissing, kMissing, 0}); }

    // The child of `parent` along `element`, created when absent.
    std::uint32_t intern_child(std::uint32_t parent, std::uint32_t element);
    // The child of `parent` along `element`, kMissing when never interned.
    std::uint32_t find_child(std::uint32_t parent, std::uint32_t element) const;

    std::uint32_t depth(std::uint32_t node) const { return nodes_[node].depth; }
    std::uint32_t parent(std::uint32_t node) const { return nodes_[node].parent; }
    std::uint32_t element(std::uint32_t node) const { return nodes_[node].element; }
    std::size_t size() const { return nodes_.size(); }

   private:
    struct Node {
        std::uint32_t parent, element, depth;
    };
    std::vector<Node> nodes_;
    FlatMap<std::uint64_t, std::uint32_t, U64Hash> children_;
};

// The name of the function an element belongs to: "<name>,<16 lowercase hex digits>" gives <name>;
// any other element ("main", a loop element) is its own name.
std::string_view element_function_name(std::string_view element);

// Entries (object id, stack node) in map order, with the candidates of each object id chained in
// map order. Positions index the caller's handles; nothing is ever removed singly: clean-up passes
// rebuild.
class StoreIndex {
   public:
    static constexpr std::int64_t kNone = -1;
    static constexpr std::uint32_t kEnd = UINT32_MAX;

    void clear();
    // The position of the entry under the key, kNone when absent.
    std::int64_t find(std::uint64_t object_id, std::uint32_t node) const;
    // Appends the key (absent by contract) and returns its position.
    std::int64_t append(std::uint64_t object_id, std::uint32_t node);
    // The first candidate of the object id in map order, kEnd when the id has no entry; next()
    // walks on to the following candidates.
    std::uint32_t first(std::uint64_t object_id) const {
        const Chain* chain = by_object_.find(object_id);
        return chain == nullptr ? kEnd : chain->first;
    }
    std::uint32_t next(std::uint32_t pos) const { return next_[pos]; }

    // `path[d]` is the request's prefix node of depth d (kMissing past the interned part; path[0] is
    // the root). Exact or deepest enclosing entry accepted by `accept`, else with `fallback` the
    // shallowest accepted candidate, ties to the first in map order; kNone when nothing qualifies.
    template <class Accept>
    std::int64_t best(std::uint64_t object_id, const std::vector<std::uint32_t>& path, const StackTrie& trie,
                      bool fallback, Accept&& accept) const {
        const std::uint32_t head = first(object_id);
        if (head == kEnd) return kNone;
        // one key per (object id, node), so each depth has at most one enclosing entry
        for (std::size_t d = path.size(); d-- > 0;) {
            if (path[d] == StackTrie::kMissing) continue;
            const std::int64_t pos = find(object_id, path[d]);
            if (pos != kNone && accept(static_cast<std::uint32_t>(pos))) return pos;
        }
        if (!fallback) return kNone;
        std::int64_t shallowest = kNone;
        std::uint32_t least = UINT32_MAX;
        for (std::uint32_t pos = head; pos != kEnd; pos = next_[pos]) {
            const std::uint32_t depth = trie.depth(nodes_[pos]);
            if (depth < least && accept(pos)) {
                least = depth;
                shallowest = pos;
            }
        }
        return shallowest;
    }

    // The last entry in map order whose stack holds an element with `matches[element]` set.
    std::int64_t last_holding(const std::vector<char>& matches, const StackTrie& trie) const;

    std::size_t size() const { return nodes_.size(); }

   private:
    struct Key {
        std::uint64_t object_id;
        std::uint32_t node;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return mix64(k.object_id ^ (static_cast<std::uint64_t>(k.node) * 0x9E3779B97F4A7C15ULL));
        }
    };
    struct Chain {
        std::uint32_t first, last;
    };
    std::vector<std::uint32_t> nodes_;  // per position: its stack node
    std::vector<std::uint32_t> next_;   // per position: the next candidate of its object id
    FlatMap<Key, std::uint32_t, KeyHash> by_key_;
    FlatMap<std::uint64_t, Chain, U64Hash> by_object_;
};

// The seeded XXH64 of `text` as 16 lowercase hex digits, most significant first.
std::string xxh64_hex(std::string_view text, std::uint64_t seed);

}  // namespace vemo
