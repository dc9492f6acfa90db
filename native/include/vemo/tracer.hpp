// The tracer family: the scan store's index, frame hashes and the per-code-object user-code cache.
//
// Everything here runs with the GIL held. The store's index is changed in the same step as the
// store's dict (both under the store's lock), and lookups hand back the stored state objects
// themselves; a lookup is shorter than a GIL release, and keeping the GIL makes every index call
// one indivisible step for the other traced threads, as the dict operations it shadows are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vemo {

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
    std::unordered_map<std::uint64_t, std::uint32_t> children_;
};

// The name of the function an element belongs to: "<name>,<16 lowercase hex digits>" gives <name>;
// any other element ("main", a loop element) is its own name.
std::string_view element_function_name(std::string_view element);

// Entries (object id, stack node) in map order, with the candidates of each object id. Positions
// index the caller's handles; nothing is ever removed singly: clean-up passes rebuild.
class StoreIndex {
   public:
    static constexpr std::int64_t kNone = -1;

    void clear();
    // The position of the entry under the key, kNone when absent.
    std::int64_t find(std::uint64_t object_id, std::uint32_t node) const;
    // Appends the key (absent by contract) and returns its position.
    std::int64_t append(std::uint64_t object_id, std::uint32_t node);
    // Candidates of the object id in map order; null when the id has no entry.
    const std::vector<std::uint32_t>* candidates(std::uint64_t object_id) const;

    // `path[d]` is the request's prefix node of depth d (kMissing past the interned part; path[0] is
    // the root). Exact or deepest enclosing entry accepted by `accept`, else with `fallback` the
    // shallowest accepted candidate, ties to the first in map order; kNone when nothing qualifies.
    template <class Accept>
    std::int64_t best(std::uint64_t object_id, const std::vector<std::uint32_t>& path, const StackTrie& trie,
                      bool fallback, Accept&& accept) const {
        const auto* cands = candidates(object_id);
        if (cands == nullptr) return kNone;
        // one key per (object id, node), so each depth has at most one enclosing entry
        for (std::size_t d = path.size(); d-- > 0;) {
            if (path[d] == StackTrie::kMissing) continue;
            const std::int64_t pos = find(object_id, path[d]);
            if (pos != kNone && accept(static_cast<std::uint32_t>(pos))) return pos;
        }
        if (!fallback) return kNone;
        std::int64_t shallowest = kNone;
        std::uint32_t least = UINT32_MAX;
        for (std::uint32_t pos : *cands) {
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
            return std::hash<std::uint64_t>()(k.object_id * 0x9E3779B97F4A7C15ULL ^ k.node);
        }
    };
    std::vector<std::uint32_t> nodes_;  // per position: its stack node
    std::unordered_map<Key, std::uint32_t, KeyHash> by_key_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_object_;
};

// The seeded XXH64 of `text` as 16 lowercase hex digits, most significant first.
std::string xxh64_hex(std::string_view text, std::uint64_t seed);

}  // namespace vemo
