#include "validation/piece_scan.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace qelt::pattern_search_internals {

namespace {

// A branch scans for its preferred piece (the rarest in text people write)
// until it has met more than kLeastPlaces places and more than one every
// kBytesPerPlace bytes; only then does counting the branch's pieces over the
// text ahead cost less than the places it could spare.
constexpr std::size_t kLeastPlaces = 16;
constexpr std::size_t kBytesPerPlace = 64;

// How much of the text ahead suggests the order in which its pieces are
// counted, and the least a count covers: where what is left to spend pays
// for less, the piece is kept and counting waits.
constexpr std::size_t kSample = 4096;

// Anchored searches in a cluster may go on past the cluster's span while
// they have been handed no more than this share of the stretch the
// unanchored search would take: where places crowd from the start of the
// text, their stretches are short, and the first of them may hold a match
// that the unanchored search, handed all of it, would be slow to report.
constexpr std::size_t kProbeShare = 32;

// The lanes look for their places this many bytes at a time, so that they go
// through the text together and the budget is weighed between steps.
constexpr std::size_t kScanStep = 4096;

constexpr std::size_t kMostPieces = kScannedPieces + kCountedCharacters;

// A look for a branch's other pieces may read to the end of the text where
// its bytes cost no more than one plain search's: reading all of the text, it
// costs what that search would over it, and one piece missing ends the lane.
constexpr std::uint64_t kCheapLook = 1;

// Where one of a branch's other pieces stands: at `at`, its first place at
// `from` or later; or, where `at` is npos, nowhere in [from, to).
struct Seen {
    std::size_t at, from, to;
};

// One branch's way through the text. (No member initialisers: a scan keeps
// room for kMaxBranches lanes and fills only those it uses.)
struct Lane {
    const ScanBranch* branch;
    const Required* piece;  // the piece it scans for
    std::size_t at;         // its next place; while `looking`, where it looks for it from; npos once none is left
    bool looking;
    bool checked;             // the place at `at` passed its checks
    std::size_t floor;        // no match left to find starts before this
    std::size_t end;          // places from here on hold no match (a branch anchored at the start)
    std::size_t met;          // places met since the piece was chosen
    std::size_t counted_to;   // the piece was chosen by counting the text up to here: no other choice before
    std::array<Seen, kMostPieces> seen;  // the branch's other pieces

    // The stretch a match holding the piece at the lane's place lies in;
    // while looking, where such a stretch could start at the earliest.
    std::pair<std::size_t, std::size_t> window(const char* d, std::size_t n) const {
        if (!looking) return piece->window(d, n, at, floor);
        const std::size_t lo = std::max(floor, at + 1 > piece->before_max ? at + 1 - piece->before_max : 0);
        return {lo, lo};
    }
};

class Scan {
public:
    Scan(std::string_view text, const RE2& whole, Budget& budget, PatternSearch::Trace& trace)
        : d_(text.data()), n_(text.size()), text_(text), whole_(whole), budget_(budget), trace_(trace) {}

    ScanOutcome run(const std::vector<ScanBranch>& branches, const std::size_t* first) {
        for (std::size_t k = 0; k < branches.size(); ++k) {
            const ScanBranch& b = branches[k];
            const Branch& pieces = *b.pieces;
            const Required* piece = pieces.front().get();
            const std::uint64_t longest = plus(piece->before_max, piece->after_max);
            // A branch whose matches end where the text ends holds no match
            // that starts before its longest match from the end.
            const std::size_t floor = b.at_end && n_ > longest ? n_ - static_cast<std::size_t>(longest) : 0;
            Lane& lane = lanes_[lanes_in_use_];
            lane.branch = &b;
            lane.piece = piece;
            lane.at = lane.floor = floor;
            lane.looking = true;
            lane.checked = false;
            lane.end = end_for(b, piece);
            lane.met = 0;
            lane.counted_to = pieces.size() == 1 ? npos : 0;
            for (std::size_t j = 0; j < pieces.size(); ++j) lane.seen[j] = Seen{npos, floor, floor};
            // A place already found stands, and a branch whose piece stands
            // nowhere is done with. Any other lane takes its first step in
            // the scan, weighed as every step is.
            if (first && (first[k] == npos || first[k] >= lane.end)) continue;
            if (first && first[k] >= floor) {
                lane.at = first[k];
                lane.looking = false;
            }
            ++lanes_in_use_;
        }
        if (lanes_in_use_ == 0) return {ScanOutcome::Verdict::NoMatch, 0, PatternSearch::Why::None, n_};
        if (first && lanes_in_use_ == 1 && try_first_place(lanes_[0]))
            return {ScanOutcome::Verdict::Match, 0, PatternSearch::Why::None, lanes_[0].at};
        return scan();
    }

private:
    struct Cluster {
        std::size_t lo = 0, hi = 0;
        std::size_t reach = 0;          // where the cluster ends at least, once worked out (else 0)
        std::size_t anchored = 0;       // bytes the anchored searches were handed
        // Once anchored searches have been handed their share, one unanchored
        // search of the whole pattern covers the cluster from `from` on.
        bool unanchored = false;
        std::size_t from = 0;
        std::size_t end() const { return std::max(hi, reach); }
    };

    // A short text's one lane tries the place the first look found before
    // the scan is set up around it: where the neighbours fit and the engine
    // finds a match there, as it mostly does in a value that holds the
    // piece, that settles the search for the work the scan would have done
    // at that place. Otherwise (or where the budget is spent already) the
    // scan goes on, from the next place once this one is tried, so that no
    // place is tried twice. A lane that looks for the branch's other pieces
    // at its first place leaves it to the scan.
    bool try_first_place(Lane& lane) {
        if (lane.looking || lane.branch->looks_for_others || !lane.piece->ready()) return false;
        const std::size_t q = lane.at;
        // Weighed as the scan weighs a place: one plain search would have
        // read as far as it.
        reached_ = std::max(reached_, q);
        if (!budget_.within(q)) return false;
        ++trace_.candidates;
        ++lane.met;
        budget_.spend(ticks::kPlace);
        if (neighbours_fit(lane, q) && engine_matches(lane, q).found) return true;
        move_on(lane, q + 1);
        return false;
    }

    // The checks of the neighbours of the lane's piece at `q`, counted.
    bool neighbours_fit(const Lane& lane, std::size_t q) {
        CheckedBytes read;
        const bool fit = lane.piece->fits(d_, n_, q, read);
        budget_.spend(ticks::kCheckedByte * read.single + ticks::kCheckedBlock * read.blocks);
        trace_.checked_bytes += read.single + 16 * read.blocks;
        return fit;
    }

    // The engine's search for a match holding the lane's piece at `q`,
    // counted; and the bytes it was handed.
    struct EngineVerdict {
        bool found;
        std::size_t bytes;
    };
    EngineVerdict engine_matches(const Lane& lane, std::size_t q) {
        EngineWork work;
        const bool found = lane.piece->matches_at(text_, q, lane.floor, work);
        budget_.spend(ticks::kEngineCall * work.calls + ticks::kAutomatonByte * work.bytes);
        trace_.engine_bytes += work.bytes;
        return {found, work.bytes};
    }

    // Places at or past this hold no match of a branch anchored at the
    // start: its piece must end within its longest stretch before it.
    std::size_t end_for(const ScanBranch& b, const Required* piece) const {
        return b.from_start ? static_cast<std::size_t>(std::min<std::uint64_t>(n_, piece->before_max)) : n_;
    }

    ScanOutcome scan() {
        for (;;) {
            Lane* lane = nullptr;
            std::size_t lo = 0, hi = 0, reached = pending();
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                Lane& l = lanes_[k];
                if (l.at == npos) continue;
                const auto [wl, wh] = l.window(d_, n_);
                if (!lane || wl < lo) std::tie(lane, lo, hi) = std::tuple(&l, wl, wh);
                reached = std::min(reached, l.at);
            }
            if (!lane) break;
            // No match left to find starts before the first stretch still to
            // be searched, nor before the cluster's unanchored search; and
            // each holds a place still ahead, so that one plain search would
            // have read as far as the first of those, and as far as it had
            // before (a place a cluster took in stays ahead).
            const std::size_t frontier = std::min(lo, pending());
            reached = reached_ = std::max(reached_, reached);
            // A step of looking that pays for itself however many lanes look
            // is weighed once the lanes have places, not before: the lanes
            // look through the text together, and no lane holds back the
            // others' looking.
            const bool paid = lane->looking && lane->piece->find.ticks_per_byte() * lanes_in_use_ <= budget_.rate();
            if (!paid && !budget_.within(reached)) {
                switch (budget_.extend(whole_, text_, frontier, reached)) {
                    case Budget::Extension::Granted:
                        break;
                    case Budget::Extension::Found:
                        return {ScanOutcome::Verdict::Match, 0, PatternSearch::Why::None, reached};
                    case Budget::Extension::Refused:
                        return hand_over(frontier, reached, PatternSearch::Why::BudgetSpent);
                }
            }
            if (lane->looking) {
                look(*lane);
                continue;
            }
            if (cluster_ && lo > cluster_->end()) {
                if (close(*cluster_)) return {ScanOutcome::Verdict::Match, 0, PatternSearch::Why::None, reached};
                cluster_.reset();
            }
            if (cluster_ && cluster_->unanchored) {
                // The unanchored search covers this place.
                ++trace_.candidates;
                budget_.spend(ticks::kPlace);
                cluster_->hi = std::max(cluster_->hi, hi);
                move_on(*lane, lane->at + 1);
                grow(*cluster_);
                continue;
            }
            if (!lane->checked) {
                advance(*lane);
                continue;  // the lane's next place may now stand past another's
            }
            // The piece's engines are built when first needed.
            if (!lane->piece->ready()) return hand_over(frontier, reached, PatternSearch::Why::EngineNotBuilt);
            const std::size_t q = lane->at;
            lane->checked = false;
            if (!cluster_) cluster_ = Cluster{lo, hi};
            Cluster& c = *cluster_;
            c.hi = std::max(c.hi, hi);
            if (c.anchored + (hi - lo) > allowed(c) && c.reach == 0) c.reach = extent(c.hi);
            if (c.anchored + (hi - lo) > allowed(c)) {
                move_on(*lane, q + 1);
                c.unanchored = true;
                c.from = lo;
                grow(c);
                continue;
            }
            const EngineVerdict engine = engine_matches(*lane, q);
            if (engine.found) return {ScanOutcome::Verdict::Match, 0, PatternSearch::Why::None, reached};
            c.anchored += engine.bytes;
            // The next place is looked for only once this one holds no match.
            move_on(*lane, q + 1);
        }
        if (cluster_ && close(*cluster_)) return {ScanOutcome::Verdict::Match, 0, PatternSearch::Why::None, n_};
        return {ScanOutcome::Verdict::NoMatch, 0, PatternSearch::Why::None, n_};
    }

    // Where the unanchored search of the open cluster begins, once it has
    // taken over; npos otherwise.
    std::size_t pending() const { return cluster_ && cluster_->unanchored ? cluster_->from : npos; }

    static ScanOutcome hand_over(std::size_t from, std::size_t reached, PatternSearch::Why why) {
        return {ScanOutcome::Verdict::HandOver, from, why, reached};
    }

    // What the anchored searches of a cluster may be handed.
    static std::size_t allowed(const Cluster& c) {
        return std::max(c.hi - c.lo, c.reach > c.lo ? (c.reach - c.lo) / kProbeShare : 0);
    }

    // The lane looks for its next place from `from` on.
    static void move_on(Lane& lane, std::size_t from) {
        lane.at = from;
        lane.looking = true;
        lane.checked = false;
    }

    // Looks for the lane's next place, kScanStep bytes at a time: the lanes
    // go through the text together, and the budget is weighed between steps.
    void look(Lane& lane) {
        const PieceFinder& f = lane.piece->find;
        const std::size_t from = lane.at;
        std::size_t limit = lane.end;
        if (limit - std::min(limit, from) > kScanStep) limit = from + kScanStep;
        std::uint64_t ticks = 0;
        const std::size_t q = f.next(d_, n_, from, limit, ticks);
        budget_.spend(ticks);
        if (q != npos) {
            lane.at = q;
            lane.looking = false;
        } else {
            lane.at = limit >= lane.end ? npos : limit;
        }
    }

    // How far the other lanes and the open cluster hold the scan back: the
    // first place still ahead of them.
    std::size_t others_reached(const Lane& lane) const {
        std::size_t reached = pending();
        for (std::size_t k = 0; k < lanes_in_use_; ++k) {
            const Lane& l = lanes_[k];
            if (&l != &lane && l.at != npos) reached = std::min(reached, l.at);
        }
        return reached;
    }

    // Moves the lane to its next place whose neighbours fit and whose
    // stretch holds the branch's other pieces, passing over the others.
    // Returns to the main loop once the lane must look further than a
    // step, or the work has reached what it may come to.
    void advance(Lane& lane) {
        const std::size_t others = others_reached(lane);
        while (lane.at != npos && !lane.looking) {
            const std::size_t q = lane.at;
            const auto [lo, hi] = lane.window(d_, n_);
            const std::size_t reached = reached_ = std::max(reached_, std::min(q, others));
            if (!budget_.within(reached)) return;  // the main loop weighs it
            ++trace_.candidates;
            ++lane.met;
            budget_.spend(ticks::kPlace);
            if (q >= lane.counted_to && lane.met > kLeastPlaces &&
                lane.met > kLeastPlaces + (q - lane.floor) / kBytesPerPlace) {
                choose_again(lane, lo, reached);
                continue;
            }
            // The neighbours first, which are near; the branch's other
            // pieces then, before the engine, and at a lane's first place,
            // where one missing ends the lane before its places cost more.
            const bool others = lane.branch->looks_for_others, first = lane.met == 1;
            if (!others || !first || others_stand_within(lane, lo, hi, reached)) {
                if (neighbours_fit(lane, q) && (!others || first || others_stand_within(lane, lo, hi, reached))) {
                    lane.checked = true;
                    return;
                }
            }
            if (lane.at == npos) return;  // the branch holds no match from here on
            move_on(lane, q + 1);
            look(lane);
        }
    }

    // Whether each of the branch's other pieces stands within [lo, hi),
    // where any match holding the lane's piece at its place lies. Where one
    // stands nowhere from `lo` on, no match of the branch is left: the lane
    // ends. Each piece is looked for ahead as far as what is left to spend
    // pays for, and at least to `hi`; where a byte of that look costs no
    // more than one of the plain search (kCheapLook), to the end of the text
    // at once, a wager that one lacking it ends the lane for a few passes at
    // most. What was read is remembered, so that each byte is read
    // about once however the stretches overlap.
    bool others_stand_within(Lane& lane, std::size_t lo, std::size_t hi, std::size_t reached) {
        const Branch& pieces = *lane.branch->pieces;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const Required& r = *pieces[k];
            // A piece of many first bytes (a word character) stands nearly
            // everywhere: looking for it costs more than it could spare.
            if (&r == lane.piece || r.find.first_bytes() > kMostLookedFor) continue;  // (see ScanBranch)
            Seen& s = lane.seen[k];
            if (s.at != npos && s.at >= lo) {
                if (s.at >= hi) return false;
                continue;
            }
            if (s.at != npos || s.from > lo || s.to < lo) s = Seen{npos, lo, lo};
            if (s.to >= hi) return false;  // nowhere in [lo, hi)
            const std::uint64_t a_byte = r.find.ticks_per_byte();
            const std::size_t ahead = a_byte * kCheapLook <= budget_.rate()
                                          ? n_ - s.to
                                          : std::min(budget_.affordable(reached, a_byte), n_ - s.to);
            const std::size_t limit = std::max(hi, s.to + ahead);
            std::uint64_t ticks = 0;
            const std::size_t at = r.find.next(d_, n_, s.to, limit, ticks);
            budget_.spend(ticks);
            if (at == npos) {
                s.to = limit;
                if (limit >= n_) lane.at = npos;
                return false;
            }
            s.at = at;
            if (at >= hi) return false;
        }
        return true;
    }

    // The lane's piece stands often: from `from` on, where every match of
    // the branch still to be found starts, it takes the scannable piece the
    // text ahead holds least of (the one it has on a tie), counted over as
    // much of it as half of what is left to spend pays for, all the rest at
    // most: a count that spent it all would leave the scan nothing to go
    // through what it counted with, and one plain search would read it all
    // again.
    // The pieces are counted in the order the first 4 KiB of that suggest,
    // each count stopping once it passes the fewest. Where one is missing
    // in all the rest, no match of the branch is left.
    void choose_again(Lane& lane, std::size_t from, std::size_t reached) {
        lane.met = 0;
        lane.floor = from;
        const Branch& branch = *lane.branch->pieces;
        std::array<std::pair<std::size_t, const Required*>, kScannedPieces> order;
        std::size_t pieces = 0;
        for (const auto& r : branch)
            if (r->scannable && pieces < order.size()) order[pieces++] = {0, r.get()};
        const std::size_t rest = n_ - from;
        std::uint64_t a_byte = 0;
        for (std::size_t k = 0; k < pieces; ++k) a_byte += order[k].second->find.count_ticks_per_byte();
        const std::size_t reach = std::min(rest, budget_.affordable(reached, 2 * a_byte));
        if (pieces < 2 || reach < std::min(rest, kSample)) {
            // Not worth it, or not paid for yet: keep the piece a while.
            lane.counted_to = from + std::min(rest, kSample);
            return;
        }
        const std::string_view ahead = text_.substr(from, reach);
        if (ahead.size() > kSample) {
            for (std::size_t k = 0; k < pieces; ++k)
                order[k].first = order[k].second->find.count(ahead.substr(0, kSample), kSample);
            budget_.spend(a_byte * kSample);
        }
        // A few pieces at most: an insertion sort keeps ties in the branch's
        // order and, unlike std::stable_sort, borrows no buffer from the heap.
        for (std::size_t k = 1; k < pieces; ++k) {
            const auto moved = order[k];
            std::size_t j = k;
            for (; j > 0 && moved.first < order[j - 1].first; --j) order[j] = order[j - 1];
            order[j] = moved;
        }
        const Required* best = nullptr;
        std::size_t fewest = npos;
        for (std::size_t k = 0; k < pieces && fewest != 0; ++k) {
            const Required* r = order[k].second;
            const std::size_t count = r->find.count(ahead, fewest == npos ? ahead.size() : fewest);
            budget_.spend(r->find.count_ticks_per_byte() * ahead.size());
            if (count < fewest || (r == lane.piece && count == fewest)) {
                best = r;
                fewest = count;
            }
        }
        lane.counted_to = from + reach;
        if (fewest == 0 && reach == rest) {
            lane.at = npos;
        } else if (best != lane.piece) {
            lane.piece = best;
            lane.end = end_for(*lane.branch, best);
            move_on(lane, from);
        }  // else it goes on from the place it stands at
    }

    // Where a cluster whose stretches reach `hi` ends, were every place
    // still ahead that lies within it to join: the stretch an unanchored
    // search of it would be handed. It looks back from the farthest place
    // that could join, reading each byte about twice.
    std::size_t extent(std::size_t hi) {
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                const Lane& l = lanes_[k];
                if (l.at == npos || l.looking || l.window(d_, n_).first > hi) continue;
                const std::size_t q = farthest_within(l, hi);
                const std::size_t reaches = l.piece->window(d_, n_, q, l.floor).second;
                if (reaches > hi) {
                    hi = reaches;
                    grew = true;
                }
            }
        }
        return hi;
    }

    // The lane's last place from its next one on whose stretch starts by `hi`.
    std::size_t farthest_within(const Lane& l, std::size_t hi) {
        const Required& r = *l.piece;
        // The last place whose stretch starts by hi: end - before_max <= hi.
        const std::size_t reach = std::min<std::uint64_t>(n_, plus(hi, r.before_max)) - r.find.size + 1;
        const std::size_t to = std::min(reach, l.end), from = std::min(to, l.at + 1);
        const std::size_t farthest = r.find.last(d_, n_, from, to);
        // It reads back from `to` as far as what it finds.
        budget_.spend(r.find.back_ticks_per_byte() * (to - (farthest == npos ? from : farthest)));
        return farthest == npos ? l.at : farthest;
    }

    // Once the unanchored search has taken over a cluster, the cluster takes
    // in every place whose stretch starts within it; rather than visit each,
    // the scan looks back from the farthest place that could still join. It
    // reads each byte at most twice.
    void grow(Cluster& c) {
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                Lane& l = lanes_[k];
                if (l.at == npos || l.looking || l.window(d_, n_).first > c.hi) continue;
                const std::size_t q = farthest_within(l, c.hi);
                trace_.candidates += q == l.at ? 1 : 2;
                c.hi = std::max(c.hi, l.piece->window(d_, n_, q, l.floor).second);
                move_on(l, q + 1);
                grew = true;
            }
        }
    }

    // The cluster's unanchored search, when it took over. It is the plain
    // search's own work over the cluster, and costs what that would.
    bool close(const Cluster& c) {
        if (!c.unanchored) return false;
        budget_.spend(ticks::kEngineCall + budget_.rate() * (c.hi - c.from));
        trace_.engine_bytes += c.hi - c.from;
        trace_.plain_bytes += c.hi - c.from;
        return whole_.Match(re2::StringPiece(d_, n_), c.from, c.hi, RE2::UNANCHORED, nullptr, 0);
    }

    const char* const d_;
    const std::size_t n_;
    const std::string_view text_;
    const RE2& whole_;
    Budget& budget_;
    PatternSearch::Trace& trace_;
    Lane lanes_[kMaxBranches];
    std::size_t lanes_in_use_ = 0;
    std::optional<Cluster> cluster_;
    std::size_t reached_ = 0;  // how far one plain search would have read at least
};

}  // namespace

ScanOutcome scan_for_pieces(std::string_view text, const std::vector<ScanBranch>& branches, const RE2& whole,
                            Budget& budget, PatternSearch::Trace& trace, const std::size_t* first) {
    return Scan(text, whole, budget, trace).run(branches, first);
}

}  // namespace qelt::pattern_search_internals

namespace qelt {

std::uint64_t PatternSearch::step_ticks(std::uint64_t longest) {
    using namespace pattern_search_internals;
    // The most a step of the scan spends between weighings of the budget:
    // a look ahead (kScanStep bytes at the dearest finder); a place, with
    // its checks either side, the branch's other pieces looked for across
    // its stretch and the engine's calls either side; and the close of a
    // cluster's unanchored search, with the look back over two stretches
    // for the last places of every lane.
    const std::uint64_t stretch = plus(longest, 64);
    std::uint64_t step = kScanStep * PieceFinder::kDearestByteTicks;
    step = plus(step, ticks::kPlace + 3 * ticks::kEngineCall);
    step = plus(step, times(stretch, 2 * ticks::kCheckedByte + kMostPieces * PieceFinder::kTableTicks +
                                         2 * ticks::kAutomatonByte));
    return plus(step, times(times(stretch, 2), kMaxBranches * PieceFinder::kTableTicks));
}

}  // namespace qelt
