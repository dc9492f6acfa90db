// The tracer family's plain C++ part: stack interning, the store index and the frame hash.
#include "vemo/tracer.hpp"

#include <xxhash.h>

namespace vemo {

namespace {
std::uint64_t child_key(std::uint32_t parent, std::uint32_t element) {
    return (static_cast<std::uint64_t>(parent) << 32) | element;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

std::uint32_t StackTrie::intern_child(std::uint32_t parent, std::uint32_t element) {
    const auto [node, added] = children_.try_emplace(child_key(parent, element), static_cast<std::uint32_t>(nodes_.size()));
    if (added) nodes_.push_back({parent, element, nodes_[parent].depth + 1});
    return *node;
}

std::uint32_t StackTrie::find_child(std::uint32_t parent, std::uint32_t element) const {
    const std::uint32_t* node = children_.find(child_key(parent, element));
    return node == nullptr ? kMissing : *node;
}

std::string_view element_function_name(std::string_view element) {
    constexpr std::size_t digits = 16;
    if (element.size() < digits + 1 || element[element.size() - digits - 1] != ',') return element;
    for (std::size_t i = element.size() - digits; i < element.size(); ++i)
        if (!is_lower_hex(element[i])) return element;
    return element.substr(0, element.size() - digits - 1);
}

void StoreIndex::clear() {
    nodes_.clear();
    next_.clear();
    by_key_.clear();
    by_object_.clear();
}

std::int64_t StoreIndex::find(std::uint64_t object_id, std::uint32_t node) const {
    const std::uint32_t* pos = by_key_.find(Key{object_id, node});
    return pos == nullptr ? kNone : static_cast<std::int64_t>(*pos);
}

std::int64_t StoreIndex::append(std::uint64_t object_id, std::uint32_t node) {
    const auto pos = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    next_.push_back(kEnd);
    by_key_.try_emplace(Key{object_id, node}, pos);
    const auto [chain, added] = by_object_.try_emplace(object_id, Chain{pos, pos});
    if (!added) {
        next_[chain->last] = pos;
        chain->last = pos;
    }
    return pos;
}

std::int64_t StoreIndex::last_holding(const std::vector<char>& matches, const StackTrie& trie) const {
    // 0 unknown, 1 holds a match, 2 does not; stacks share prefixes, so the answer of a node is kept
    std::vector<char> seen(trie.size(), 0);
    std::vector<std::uint32_t> walk;
    for (std::size_t pos = nodes_.size(); pos-- > 0;) {
        std::uint32_t node = nodes_[pos];
        walk.clear();
        char verdict = 2;
        while (node != StackTrie::kRoot) {
            if (seen[node] != 0) {
                verdict = seen[node];
                break;
            }
            walk.push_back(node);
            const std::uint32_t element = trie.element(node);
            if (element < matches.size() && matches[element]) {
                verdict = 1;
                break;
            }
            node = trie.parent(node);
        }
        for (std::uint32_t n : walk) seen[n] = verdict;
        if (verdict == 1) return static_cast<std::int64_t>(pos);
    }
    return kNone;
}

std::string xxh64_hex(std::string_view text, std::uint64_t seed) {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t h = XXH64(text.data(), text.size(), seed);
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 0xF];
    return out;
}

}  // namespace vemo
