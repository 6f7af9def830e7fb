// A string hash under a secret random key, for tables whose keys come from
// outside the process (message ids, cache keys, headers, names callers
// choose, the members of a received text).
//
// SipHash-1-3: without the key nobody can choose keys that share a bucket,
// so a hostile input cannot turn a table's constant-time look-ups into a
// search through one long chain. The key is drawn once per process from
// the kernel's secure source (getrandom), not from the id generator, whose
// draws the ids it hands out give away; a child after fork keeps it, which
// is harmless, since it is no more known to the input's author there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qelt {

class QELTSeededHash {
public:
    using is_transparent = void;

    // Under the process's key.
    QELTSeededHash() noexcept;
    QELTSeededHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}
    // Under a key of this hash's own, for a table whose order should differ
    // from every other table's. No system call: the keys are derived from a
    // secret the process draws from the kernel (getrandom) the first time it
    // asks, and a child after fork draws its own, so it never derives its
    // parent's or a sibling's keys. Any thread may ask at any time.
    static QELTSeededHash with_fresh_key() noexcept;

    std::size_t operator()(std::string_view s) const noexcept;

private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

// A map from text to `V` hashed with QELTSeededHash, looked up by any string-like key.
template <class V>
using QELTSeededMap = std::unordered_map<std::string, V, QELTSeededHash, std::equal_to<>>;
template <class V>
using QELTSeededMultimap = std::unordered_multimap<std::string, V, QELTSeededHash, std::equal_to<>>;
using QELTSeededSet = std::unordered_set<std::string, QELTSeededHash, std::equal_to<>>;
// Over texts that live elsewhere (views into a document held beside the table).
template <class V>
using QELTSeededViewMap = std::unordered_map<std::string_view, V, QELTSeededHash, std::equal_to<>>;
using QELTSeededViewSet = std::unordered_set<std::string_view, QELTSeededHash, std::equal_to<>>;

}  // namespace qelt

// libstdc++ keeps each node's hash code beside it only for a hasher it is
// told is slow (its documented customisation point); by default it trusts
// every hasher to be cheap and runs it again at each step along a bucket's
// chain and for every element on each rehash. SipHash takes about twice as
// long as std::hash on a short key: without the codes, look-ups in a 100- or
// 1,000-key configuration took 1.3 to 1.8 times as long and building it 1.2
// to 1.3 times, which left them slower than under std::hash. With them (eight
// bytes a node) they are not, and the memory cache's get and set cost the
// same either way. It must be seen wherever a table over this hash is
// instantiated, hence here. libc++ keeps the codes anyway; other libraries do
// not read this trait.
#if defined(__GLIBCXX__)
template <>
struct std::__is_fast_hash<qelt::QELTSeededHash> : std::false_type {};
#endif
