/*
 * Runs a frame search query page by page over a database snapshot. Preparation turns substring
 * terms into n-grams that occur in the columns and opens posting iterators for them, or falls back
 * to walking every row. Next then merges the iterators: it takes the nearest key in the direction
 * of travel, tests the query against the n-grams present there, confirms a hit on the real row and
 * moves the iterators on, skipping keys that cannot match. UpdateSnapshot repeats the preparation
 * and may switch a running search to the full walk, which is never switched back.
 */
#include "frame_db/query_slot.h"

#include "frame_db/frame_query_matcher.h"
#include "frame_db/ngram_patterns.h"
#include "frame_db/query_terms.h"

#include "varnel_base/assertions.h"

#include <utf8.h>

#include <array>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Varnel::Graph {

using FrameDB::PrimaryKey;

PrimaryKey PrimaryKeySuccessor(const PrimaryKey& key) {
    const auto& [time, index] = key;
    // Keys order by time first and index second, so the largest index rolls over to the first key
    // of the next time: (7, max) is followed by (8, 0).
    if (index == std::numeric_limits<uint64_t>::max()) {
        return {time + 1, 0};
    }
    return {time, index + 1};
}

std::optional<PrimaryKey> PrimaryKeyPredecessor(const PrimaryKey& key) {
    const auto& [time, index] = key;
    if (index != 0) {
        return PrimaryKey{time, index - 1};
    }
    // The key (0, 0) has nothing before it. Callers must handle the empty result, since wrapping
    // round would land at the far end of the order.
    if (time == 0) {
        return std::nullopt;
    }
    return PrimaryKey{time - 1, std::numeric_limits<uint64_t>::max()};
}

namespace {

namespace Nodes = FrameSearchQueryNodes;
namespace Values = FrameSearchSubstringValues;
using Db = FrameDB::FrameDB;
using FrameDB::ColumnMetadataEntry;
using FrameDB::ColumnType;
namespace Directories = FrameDB::Directories;

// A term whose n-grams would need more posting iterators than this in one
// column walks every frame instead.
constexpr std::size_t kMaxTermIterators = 256;

// A position of the search: below every key, a key, or above every key.
struct QueryBound {
    // BoundLess compares kinds by their enum value, so the declaration order BeforeAll, Key,
    // AfterAll is the sort order and must stay.
    enum class Kind : uint8_t { BeforeAll, Key, AfterAll };
    Kind mKind = Kind::BeforeAll;
    PrimaryKey mKey{};

    static QueryBound Before() { return {Kind::BeforeAll, {}}; }
    static QueryBound After() { return {Kind::AfterAll, {}}; }
    static QueryBound At(const PrimaryKey& key) { return {Kind::Key, key}; }
};

bool BoundLess(const QueryBound& a, const QueryBound& b) {
    if (a.mKind != b.mKind) {
        return a.mKind < b.mKind;
    }
    return a.mKind == QueryBound::Kind::Key && a.mKey < b.mKey;
}

// What a query node says about one iterator k that is about to move. mEarliestMatch is the nearest
// position at which the node could match, judged by where the other iterators stand. mSkipTarget
// is how far k may jump without missing a match, and is empty when the node does not use k.
struct TermBounds {
    QueryBound mEarliestMatch;
    std::optional<QueryBound> mSkipTarget;
};

enum class Family { Text, Bytes };

// The iterator maps, by the kind of n-gram their keys hold.
enum KeyType : std::size_t { kTextKeys = 0, kByteNgramKeys = 1, kSingleByteKeys = 2 };

struct NgramIndexKey {
    uint8_t mDirectory = 0;
    std::string mColumn;

    [[nodiscard]] auto operator<=>(const NgramIndexKey& other) const = default;
};

struct NgramIteratorKey {
    uint8_t mDirectory = 0;
    std::string mColumn;
    std::string mNgram;
};

using KeyView = std::tuple<uint8_t, std::string_view, std::string_view>;

KeyView View(const NgramIteratorKey& key) { return {key.mDirectory, key.mColumn, key.mNgram}; }
const KeyView& View(const KeyView& key) { return key; }

// Byte-wise order (std::string_view compares as unsigned bytes), a proper
// prefix first; looks keys up by view without building a string.
struct NgramKeyLess {
    using is_transparent = void;
    template <typename A, typename B> bool operator()(const A& a, const B& b) const { return View(a) < View(b); }
};

// One reading of a substring as n-grams (see the lookup below).
struct Interpretation {
    // At least one must be present: the possible first n-grams when the leading bits are unknown,
    // or, for a text of one or two code points, the n-grams that start with it.
    std::set<std::string> mAnyOfNgrams;
    // Every one must be present: the n-grams that are fully known from the substring.
    std::set<std::string> mAllOfNgrams;
    // One set per aligned position, holding the case variants found there; each set needs one
    // present member.
    std::vector<std::set<std::string>> mByteBoundaryCasedAndNgrams;
    // At least one must be present: n-grams that begin with the substring's last, incompletely
    // known stretch, or with the whole of a short one.
    std::set<std::string> mDecisiveNgrams;

    [[nodiscard]] std::size_t NgramCount() const {
        std::size_t count = mAnyOfNgrams.size() + mAllOfNgrams.size() + mDecisiveNgrams.size();
        for (const auto& set : mByteBoundaryCasedAndNgrams) {
            count += set.size();
        }
        return count;
    }

    // The same reading found again over a newer snapshot: its alternatives
    // may have grown, so both are kept.
    void MergeFrom(Interpretation&& other) {
        mAnyOfNgrams.merge(other.mAnyOfNgrams);
        mAllOfNgrams.merge(other.mAllOfNgrams);
        mDecisiveNgrams.merge(other.mDecisiveNgrams);
        if (mByteBoundaryCasedAndNgrams.size() == other.mByteBoundaryCasedAndNgrams.size()) {
            for (std::size_t i = 0; i < mByteBoundaryCasedAndNgrams.size(); ++i) {
                mByteBoundaryCasedAndNgrams[i].merge(other.mByteBoundaryCasedAndNgrams[i]);
            }
        }
    }

    template <typename Visit> void ForEachNgram(Visit visit) const {
        for (const auto& g : mAnyOfNgrams) {
            visit(g);
        }
        for (const auto& g : mAllOfNgrams) {
            visit(g);
        }
        for (const auto& set : mByteBoundaryCasedAndNgrams) {
            for (const auto& g : set) {
                visit(g);
            }
        }
        for (const auto& g : mDecisiveNgrams) {
            visit(g);
        }
    }
};

using InterpretationMap = std::map<uint64_t, Interpretation>;
using IndexKeyMap = std::map<NgramIndexKey, InterpretationMap>;
using TermMap = std::map<Nodes::ColumnSubstring, IndexKeyMap, QueryTermOrder>;
using IteratorMap = std::map<NgramIteratorKey, Db::SecondaryIterator, NgramKeyLess>;
using IteratorEntry = IteratorMap::value_type;

// Cases are numbered by the variant's alternative order, here and in the readers below, so the
// alternatives cannot be reordered without changing these switches. Anything not listed counts as
// bytes.
Family FamilyOf(const FrameSearchSubstringValue& value) {
    switch (value.index()) {
    case 0:
    case 5:
    case 8: return Family::Text;
    default: return Family::Bytes;
    }
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

std::string LowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = LowerAscii(c);
    }
    return lowered;
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view pattern) {
    if (pattern.size() > text.size()) {
        return false;
    }
    for (std::size_t start = 0; start < text.size() && start + pattern.size() <= text.size(); ++start) {
        bool equal = true;
        for (std::size_t i = 0; i < pattern.size() && equal; ++i) {
            equal = LowerAscii(text[start + i]) == LowerAscii(pattern[i]);
        }
        if (equal) {
            return true;
        }
    }
    return false;
}

bool SelectorCoversFrameType(const QueryField& field) {
    if (const auto* any = std::get_if<QueryFieldAny>(&field)) {
        for (const auto& exclusion : any->mExclude) {
            if (std::holds_alternative<QueryFieldType>(exclusion)) {
                return false;
            }
        }
        return true;
    }
    return std::holds_alternative<QueryFieldType>(field);
}

// Any skips just the columns it excludes by name, a data selector skips every column but its own,
// and other selectors, such as the type, skip all columns.
bool SelectorSkipsColumn(const QueryField& field, const std::string& name) {
    if (const auto* any = std::get_if<QueryFieldAny>(&field)) {
        for (const auto& exclusion : any->mExclude) {
            if (const auto* data = std::get_if<QueryFieldData>(&exclusion); data && data->mFieldName == name) {
                return true;
            }
        }
        return false;
    }
    if (const auto* data = std::get_if<QueryFieldData>(&field)) {
        return data->mFieldName != name;
    }
    return true;
}

// A 24-bit lookup pattern filled from its most significant bit.
struct BitPattern {
    uint32_t mBits = 0;
    int mKnown = 0;

    // Keeps the low `width` bits of the element and places them right below the bits already
    // known. The caller must keep mKnown + width within 24, or the shift count goes negative.
    // Pushing the nibbles 0xA, 0xB and 0xC gives mBits 0xABC000 with mKnown 12.
    void Push(uint32_t element, int width) {
        mBits |= (element & ((uint32_t{1} << width) - 1)) << (24 - mKnown - width);
        mKnown += width;
    }

    [[nodiscard]] std::string Bytes() const {
        std::string bytes;
        // Rounds up to whole bytes, with the unknown low bits left at zero, so the string is the
        // lowest one with these bits: 12 known bits 0xABC give the bytes AB C0.
        const int length = (mKnown + 7) / 8;
        for (int i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>((mBits >> (16 - 8 * i)) & 0xFFu));
        }
        return bytes;
    }
};

// The elements of a bytes-family substring, their width and directory; empty
// when the lookup cannot represent the value.
struct ByteElements {
    std::vector<uint8_t> mElements;
    int mWidth = 8;
    uint8_t mDirectory = Directories::kByteNgrams;
    bool mCaseInsensitive = false;
};

std::optional<ByteElements> ReadByteElements(const FrameSearchSubstringValue& value) {
    ByteElements result;
    const ByteString* elements = nullptr;
    switch (value.index()) {
    case 1: {
        const auto& bytes = std::get<Values::ByteString>(value);
        elements = &bytes.mSubstring;
        result.mCaseInsensitive = bytes.mAsciiCaseInsensitive;
        break;
    }
    case 2: elements = &std::get<Values::ByteStringNibble>(value).mSubstring; result.mWidth = 4; break;
    case 3: elements = &std::get<Values::ByteStringBinary>(value).mSubstring; result.mWidth = 1; break;
    case 6:
        elements = &std::get<Values::IntegerBe2cNibble>(value).mSubstring;
        result.mWidth = 4;
        result.mDirectory = Directories::kIntegerByteNgrams;
        break;
    case 7:
        elements = &std::get<Values::IntegerBe2cBinary>(value).mSubstring;
        result.mWidth = 1;
        result.mDirectory = Directories::kIntegerByteNgrams;
        break;
    default: return std::nullopt;
    }
    if (elements->empty()) {
        return std::nullopt;
    }
    // Elements are stored one per uint8_t even for nibbles and bits. One that does not fit its
    // width, such as 0x10 for a nibble, makes the value unusable for the lookup, and
    // FindByteNgrams then asks for a full scan.
    const uint32_t limit = uint32_t{1} << result.mWidth;
    for (const uint8_t element : *elements) {
        if (element >= limit) {
            return std::nullopt;
        }
        result.mElements.push_back(element);
    }
    return result;
}

// The text of a text-family substring and its directory; empty when the
// lookup cannot represent it (empty or not UTF-8).
std::optional<std::pair<std::string_view, uint8_t>> ReadTextValue(const FrameSearchSubstringValue& value) {
    std::string_view text;
    uint8_t directory = 0;
    switch (value.index()) {
    case 0: text = std::get<Values::UnicodeString>(value).mSubstring; directory = Directories::kTextNgrams; break;
    case 5:
        text = std::get<Values::IntegerDecimal>(value).mSubstring;
        directory = Directories::kIntegerDecimalNgrams;
        break;
    case 8:
        text = std::get<Values::FloatingDecimal>(value).mSubstring;
        directory = Directories::kFloatDecimalNgrams;
        break;
    default: return std::nullopt;
    }
    // The UTF-8 check also serves FindTextNgrams, whose utf8::next calls would throw on malformed
    // text.
    if (text.empty() || !utf8::is_valid(text.begin(), text.end())) {
        return std::nullopt;
    }
    return std::make_pair(text, directory);
}

} // namespace

struct QuerySlot::State {
    State(FrameSearchQueryNode query, std::shared_ptr<Db> database, std::shared_ptr<Db::Snapshot> snapshot)
        : mQuery(std::move(query)),
          mDatabase(std::move(database)),
          mSnapshot(std::move(snapshot)),
          mPrimaryIterator(mDatabase, mSnapshot),
          mColumnIterator(mDatabase, mSnapshot) {}

    FrameSearchQueryNode mQuery;
    std::shared_ptr<Db> mDatabase;
    std::shared_ptr<Db::Snapshot> mSnapshot;
    // Members initialise in declaration order, and these iterators are built from mDatabase and
    // mSnapshot, so both must stay declared above them.
    Db::Iterator mPrimaryIterator;
    Db::ColumnIterator mColumnIterator;
    std::vector<ColumnMetadataEntry> mColumns;
    std::vector<std::string> mFrameTypes;
    // The row under mPrimaryIterator has been judged already; ScanNext steps off it before it
    // reads another.
    bool mPrimaryRowTaken = false;
    std::optional<PrimaryKey> mLastVisiblePk;
    // Once set it stays set, and Next then ignores the n-gram iterators.
    bool mFullScan = false;
    bool mEqualityPossible = false;
    TermMap mTextSubstringTerms;
    TermMap mByteSubstringTerms;
    std::array<IteratorMap, 3> mIterators;
    FrameSearchDirection mDirection = FrameSearchDirection::Forward;
    std::optional<PrimaryKey> mStartPk;
    // The key the merge last stopped at, or where NoteEndReached left it. Together with the next
    // two it tells SeekToResumePoint where an iterator registered in the middle of a search has to
    // begin.
    std::optional<PrimaryKey> mReachedPk;
    std::optional<PrimaryKey> mSearchedThroughPk;
    std::optional<PrimaryKey> mLastResultPk;
    // The current candidate: the nearest key among all iterators that have not ended. It outlives
    // a returned match, so the next call first moves on from it.
    std::optional<PrimaryKey> mTrailingPk;
    bool mTrailingPkEvaluated = false;
    // Per key type, the iterators that stand on mTrailingPk. They point into mIterators, where
    // std::map keeps entries in place while others are inserted.
    std::array<std::vector<IteratorEntry*>, 3> mLowest;

    // Direction.

    [[nodiscard]] bool Forward() const { return mDirection == FrameSearchDirection::Forward; }
    [[nodiscard]] bool Precedes(const PrimaryKey& a, const PrimaryKey& b) const { return Forward() ? a < b : b < a; }
    [[nodiscard]] QueryBound StartOfTravel() const { return Forward() ? QueryBound::Before() : QueryBound::After(); }
    [[nodiscard]] QueryBound EndOfTravel() const { return Forward() ? QueryBound::After() : QueryBound::Before(); }
    [[nodiscard]] bool IsStart(const QueryBound& b) const {
        return b.mKind == (Forward() ? QueryBound::Kind::BeforeAll : QueryBound::Kind::AfterAll);
    }
    // Returns one of its arguments by reference, so the result must not outlive them. For a
    // backward search the order turns round: the later of keys 10 and 20 is 10.
    [[nodiscard]] const QueryBound& Later(const QueryBound& a, const QueryBound& b) const {
        return (Forward() ? BoundLess(a, b) : BoundLess(b, a)) ? b : a;
    }
    [[nodiscard]] const QueryBound& Earlier(const QueryBound& a, const QueryBound& b) const {
        return (Forward() ? BoundLess(b, a) : BoundLess(a, b)) ? b : a;
    }

    void SeekIterator(Db::SecondaryIterator& iterator, const PrimaryKey& key) const {
        if (Forward()) {
            iterator.SeekPrimaryKey(key);
        } else {
            iterator.SeekPrimaryKeyForPrevious(key);
        }
    }

    void StepIterator(Db::SecondaryIterator& iterator) const {
        if (Forward()) {
            iterator.Next();
        } else {
            iterator.Previous();
        }
    }

    // Leaves a backward iterator before every entry of its range.
    static void EndBackward(Db::SecondaryIterator& iterator) {
        iterator.SeekPrimaryKeyForPrevious({0, 0});
        // The seek can stop on an entry at (0, 0) itself, so one more step back is needed.
        if (!iterator.HasEnded()) {
            iterator.Previous();
        }
    }

    void ResetTrailingPk() {
        mTrailingPk.reset();
        for (auto& list : mLowest) {
            list.clear();
        }
    }

    template <typename Visit> void ForEachIterator(Visit visit) {
        for (auto& map : mIterators) {
            for (auto& [key, iterator] : map) {
                visit(iterator);
            }
        }
    }

    // Snapshot.

    void UpdateSnapshot(std::shared_ptr<Db::Snapshot> snapshot) {
        // New iterators may join and old ones may move below, so the chosen candidate and the list
        // of iterators on it have to be found again.
        ResetTrailingPk();
        // A null snapshot keeps the present one; the constructor passes null to run the
        // preparation for the snapshot it was built with.
        if (snapshot) {
            mSnapshot = std::move(snapshot);
        }
        mColumnIterator.Refresh(mSnapshot);
        for (; !mColumnIterator.HasEnded(); mColumnIterator.Next()) {
            mColumns.push_back(mColumnIterator.CurrentColumn());
        }
        mFrameTypes.clear();
        for (Db::FrameTypeIterator types(mDatabase); !types.HasEnded(); types.Next()) {
            mFrameTypes.push_back(types.CurrentFrameType());
        }
        mPrimaryIterator.Refresh(mSnapshot);
        const Db::Iterator last = Db::Iterator::Last(mDatabase, mSnapshot);
        mLastVisiblePk = last.HasEnded() ? std::nullopt : std::optional<PrimaryKey>(last.CurrentPrimaryKey());
        ForEachIterator([&](Db::SecondaryIterator& iterator) { iterator.Refresh(mSnapshot); });
        // Comes after the columns, frame types and mSnapshot are up to date, because it reads all
        // three. Iterators already registered are left alone; only new n-grams get one, set at the
        // resume point.
        PrepareQueryNode(mQuery);
        if (MatchesWithoutIndex(mQuery)) {
            // Frames without any indexed value can match: only a walk over
            // every row finds them.
            mFullScan = true;
        }
    }

    // The node can match a frame whatever its indexed values (an And of no
    // terms, a True).
    static bool MatchesWithoutIndex(const FrameSearchQueryNode& node) {
        switch (node.index()) {
        case 0:
            for (const auto& child : std::get<Nodes::And>(node).mTerms) {
                if (!MatchesWithoutIndex(child)) {
                    return false;
                }
            }
            return true;
        case 1:
            for (const auto& child : std::get<Nodes::Or>(node).mTerms) {
                if (MatchesWithoutIndex(child)) {
                    return true;
                }
            }
            return false;
        case 4: return true;
        default: return false;
        }
    }

    // Preparation.

    void PrepareQueryNode(const FrameSearchQueryNode& node) {
        switch (node.index()) {
        case 0:
            for (const auto& child : std::get<Nodes::And>(node).mTerms) {
                PrepareQueryNode(child);
            }
            break;
        case 1:
            for (const auto& child : std::get<Nodes::Or>(node).mTerms) {
                PrepareQueryNode(child);
            }
            break;
        case 2: PrepareSubstring(std::get<Nodes::ColumnSubstring>(node)); break;
        case 3: PrepareEquality(std::get<Nodes::ColumnEquality>(node)); break;
        case 4: mFullScan = true; break;
        default: throw std::bad_variant_access();
        }
    }

    void PrepareEquality(const Nodes::ColumnEquality& term) {
        // No equality index is consulted. Being able to match at all, through a known frame type
        // equal to the text or a column of the value's type, is enough to ask for a full scan.
        // Otherwise the term adds nothing and counts as unmatched in the merge.
        if (SelectorCoversFrameType(term.mField)) {
            if (const auto* text = std::get_if<std::string>(&term.mValue)) {
                for (const auto& type : mFrameTypes) {
                    if (type == *text) {
                        mFullScan = true;
                        mEqualityPossible = true;
                    }
                }
            }
        }
        const ColumnType type = FrameDB::ColumnTypeOf(term.mValue);
        for (const auto& column : mColumns) {
            if (!SelectorSkipsColumn(term.mField, column.mName) && column.mType == type) {
                mFullScan = true;
                mEqualityPossible = true;
                return;
            }
        }
    }

    void PrepareSubstring(const Nodes::ColumnSubstring& term) {
        if (!std::holds_alternative<QueryFieldAny>(term.mField)) {
            throw std::runtime_error("not implemented");
        }
        if (const auto* text = std::get_if<Values::UnicodeString>(&term.mValue);
            text != nullptr && SelectorCoversFrameType(term.mField)) {
            // Frame types have no n-gram iterators here, so a type that contains the text can only
            // be found by reading rows. Comparing the known type names first keeps the index path
            // open when none of them fits.
            for (const auto& type : mFrameTypes) {
                if (!type.empty() && ContainsIgnoringAsciiCase(type, text->mSubstring)) {
                    mFullScan = true;
                }
            }
        }
        const ColumnType type = FrameDB::ColumnTypeOf(term.mValue);
        for (const auto& column : mColumns) {
            if (mFullScan) {
                // Every frame is read anyway; the indexes would not be used.
                return;
            }
            if (SelectorSkipsColumn(term.mField, column.mName) || column.mType != type) {
                continue;
            }
            if (std::holds_alternative<Values::ByteStringBe2cDecimalBytewise>(term.mValue)) {
                mFullScan = true;
            } else if (FamilyOf(term.mValue) == Family::Text) {
                FindTextNgrams(term, column);
            } else {
                FindByteNgrams(term, column);
            }
        }
    }

    // Adds to `out` every n-gram of the distribution that begins with the
    // pattern's known bits; false when the scan collected more than the
    // limit.
    static bool ScanPrefix(Db::DistributionIterator& distribution, const BitPattern& pattern,
                           std::set<std::string>& out, bool& added) {
        // The scan covers [start, bound). With 12 known bits 0xABC it seeks to AB C0 and stops
        // before AB D0; without a bound it runs to the end of the distribution.
        const std::string start = pattern.Bytes();
        const auto bound = FrameDB::NgramPrefixUpperBound(start, 24 - pattern.mKnown);
        distribution.Seek(start);
        for (; !distribution.HasEnded() && (!bound || distribution.CurrentNgram() < *bound); distribution.Next()) {
            out.insert(distribution.CurrentNgram());
            added = true;
            // The limit counts everything gathered in `out`, including what earlier calls for
            // other patterns put there.
            if (out.size() > kMaxTermIterators) {
                return false;
            }
        }
        return true;
    }

    static bool IsPresent(Db::DistributionIterator& distribution, const std::string& ngram) {
        distribution.Seek(ngram);
        return !distribution.HasEnded() && distribution.CurrentNgram() == ngram;
    }

    enum class Lookup { Survives, Dropped, TooMany };

    // Looks for the substring on the assumption that `o` unknown elements come before it within
    // its first byte. A byte holds k = 8 / w elements and an n-gram n = 24 / w; for nibbles that
    // is 2 and 6. Dropped means that some needed n-gram occurs nowhere in the column, TooMany that
    // one set grew past the iterator limit.
    Lookup FindByteInterpretation(Db::DistributionIterator& distribution, const ByteElements& value, std::size_t o,
                                  Interpretation& interpretation) {
        const std::vector<uint8_t>& e = value.mElements;
        const int w = value.mWidth;
        const std::size_t k = static_cast<std::size_t>(8 / w);
        const std::size_t n = static_cast<std::size_t>(24 / w);
        const std::size_t length = e.size();
        if (o > 0) {
            bool added = false;
            const int unknown = static_cast<int>(o) * w;
            // Tries each value of the unknown leading bits, followed by as many elements as fit in
            // 24 bits. For nibbles at o = 1 that is 16 patterns; for single bits at o = 7 it is
            // 128. The n-grams found are alternatives, since any of them may hold the beginning.
            for (uint32_t v = 0; v < (uint32_t{1} << unknown); ++v) {
                BitPattern pattern;
                pattern.Push(v, unknown);
                for (std::size_t i = 0; i < length && pattern.mKnown + w <= 24; ++i) {
                    pattern.Push(e[i], w);
                }
                if (!ScanPrefix(distribution, pattern, interpretation.mAnyOfNgrams, added)) {
                    return Lookup::TooMany;
                }
            }
            if (!added) {
                return Lookup::Dropped;
            }
        }
        // Index of the first element that starts a byte. If the substring ends before that, the
        // patterns above have already used all its elements.
        const std::size_t p0 = o == 0 ? 0 : k - o;
        if (p0 >= length) {
            return Lookup::Survives;
        }
        // `end` closes the last whole byte. For 9 nibbles at o = 0 it is 8, and the loop takes
        // elements 0 to 5 and 2 to 7, moving one byte at a time and leaving nibble 8 for the tail
        // step.
        const std::size_t end = p0 + k * ((length - p0) / k);
        for (std::size_t p = p0; p + n <= end; p += k) {
            BitPattern pattern;
            for (std::size_t i = p; i < p + n; ++i) {
                pattern.Push(e[i], w);
            }
            const std::string ngram = pattern.Bytes();
            if (value.mCaseInsensitive) {
                // Each position gets its own set of the case variants that occur, at most eight
                // for three letters; an empty set rules the whole reading out.
                std::set<std::string>& variants = interpretation.mByteBoundaryCasedAndNgrams.emplace_back();
                for (FrameDB::AsciiCasePermutations permutation(ngram); !permutation.Done(); permutation.Next()) {
                    if (IsPresent(distribution, permutation.Current())) {
                        variants.insert(permutation.Current());
                    }
                }
                if (variants.empty()) {
                    return Lookup::Dropped;
                }
            } else {
                if (!IsPresent(distribution, ngram)) {
                    return Lookup::Dropped;
                }
                interpretation.mAllOfNgrams.insert(ngram);
            }
        }
        // A tail is needed in two cases: the last byte is incomplete and, for o > 0, the leading
        // patterns did not reach the end; or the aligned substring is shorter than one n-gram, so
        // the loop above found nothing.
        if ((end != length && (o == 0 || length + o > n)) || (o == 0 && length < n)) {
            // An incomplete last byte is looked up with up to two whole bytes before it: for the 9
            // nibbles above, s = 8 - 4 = 4, and nibbles 4 to 8 fix 20 of the 24 bits. A short
            // aligned substring starts at 0.
            const std::size_t s = end == length ? length - std::min(length, n) : end - std::min(end, 2 * k);
            BitPattern pattern;
            for (std::size_t i = s; i < length && i < s + n; ++i) {
                pattern.Push(e[i], w);
            }
            bool added = false;
            if (value.mCaseInsensitive) {
                for (FrameDB::AsciiCasePermutations permutation(pattern.Bytes()); !permutation.Done();
                     permutation.Next()) {
                    BitPattern variant = pattern;
                    // Rebuilds the pattern from the permuted bytes, then restores mKnown, as Bytes
                    // rounds up to whole bytes and the pushes count eight bits each.
                    variant.mBits = 0;
                    variant.mKnown = 0;
                    for (const char c : permutation.Current()) {
                        variant.Push(static_cast<uint8_t>(c), 8);
                    }
                    variant.mKnown = pattern.mKnown;
                    if (!ScanPrefix(distribution, variant, interpretation.mDecisiveNgrams, added)) {
                        return Lookup::TooMany;
                    }
                }
            } else if (!ScanPrefix(distribution, pattern, interpretation.mDecisiveNgrams, added)) {
                return Lookup::TooMany;
            }
            if (!added) {
                return Lookup::Dropped;
            }
        }
        return Lookup::Survives;
    }

    void FindByteNgrams(const Nodes::ColumnSubstring& term, const ColumnMetadataEntry& column) {
        const auto value = ReadByteElements(term.mValue);
        if (!value) {
            mFullScan = true;
            return;
        }
        // The distribution, which lists the n-grams that occur in the column, sits in the
        // directory numbered one above that of the postings.
        Db::DistributionIterator distribution(mDatabase, static_cast<uint8_t>(value->mDirectory + 1), column.mName,
                                              mSnapshot);
        const std::size_t k = static_cast<std::size_t>(8 / value->mWidth);
        std::map<uint64_t, Interpretation> found;
        std::size_t count = 0;
        // A nibble or bit substring may begin anywhere in a byte, so each alignment is a separate
        // reading: one for whole bytes, two for nibbles, eight for bits. A dropped reading is just
        // left out; when all are dropped, this column adds no entry for the term and cannot supply
        // a match.
        for (std::size_t o = 0; o < k; ++o) {
            Interpretation interpretation;
            const Lookup lookup = FindByteInterpretation(distribution, *value, o, interpretation);
            if (lookup == Lookup::TooMany) {
                mFullScan = true;
                return;
            }
            if (lookup == Lookup::Dropped) {
                continue;
            }
            count += interpretation.NgramCount();
            found.emplace(o, std::move(interpretation));
        }
        if (count > kMaxTermIterators) {
            mFullScan = true;
            return;
        }
        StoreInterpretations(mByteSubstringTerms, term, {value->mDirectory, column.mName}, std::move(found),
                             kByteNgramKeys);
    }

    void FindTextNgrams(const Nodes::ColumnSubstring& term, const ColumnMetadataEntry& column) {
        const auto value = ReadTextValue(term.mValue);
        if (!value) {
            mFullScan = true;
            return;
        }
        const auto [text, directory] = *value;
        Db::DistributionIterator distribution(mDatabase, static_cast<uint8_t>(directory + 1), column.mName, mSnapshot);
        Interpretation interpretation;
        auto position = text.begin();
        // Slides a window of three code points along the text, one code point at a time: "Hello"
        // gives "hel", "ell" and "llo". The window is measured in code points, so an n-gram can be
        // longer than three bytes.
        while (position != text.end()) {
            auto gramEnd = position;
            int points = 0;
            for (; points < 3 && gramEnd != text.end(); ++points) {
                utf8::next(gramEnd, text.end());
            }
            if (points < 3) {
                break;
            }
            const std::string ngram = LowerAscii(std::string_view(position, gramEnd));
            // One missing n-gram proves that the text is nowhere in this column, so nothing is
            // registered for it.
            if (!IsPresent(distribution, ngram)) {
                return;
            }
            interpretation.mAllOfNgrams.insert(ngram);
            utf8::next(position, text.end());
        }
        if (interpretation.mAllOfNgrams.empty()) {
            // One or two code points: any n-gram that begins with them.
            const std::string prefix = LowerAscii(text);
            distribution.Seek(prefix);
            for (; !distribution.HasEnded() && distribution.CurrentNgram().starts_with(prefix); distribution.Next()) {
                interpretation.mAnyOfNgrams.insert(distribution.CurrentNgram());
                if (interpretation.mAnyOfNgrams.size() > kMaxTermIterators) {
                    mFullScan = true;
                    return;
                }
            }
            if (interpretation.mAnyOfNgrams.empty()) {
                return;
            }
        }
        if (interpretation.NgramCount() > kMaxTermIterators) {
            mFullScan = true;
            return;
        }
        std::map<uint64_t, Interpretation> found;
        found.emplace(0, std::move(interpretation));
        StoreInterpretations(mTextSubstringTerms, term, {directory, column.mName}, std::move(found), kTextKeys);
    }

    void StoreInterpretations(TermMap& terms, const Nodes::ColumnSubstring& term, const NgramIndexKey& indexKey,
                              std::map<uint64_t, Interpretation> found, KeyType keyType) {
        if (found.empty()) {
            return;
        }
        // Registers the iterators before the readings are stored, since FindIterator throws for an
        // n-gram of a stored reading that has none.
        for (const auto& [number, interpretation] : found) {
            interpretation.ForEachNgram(
                [&](const std::string& ngram) { AddNgramIterator(keyType, indexKey.mDirectory, indexKey.mColumn, ngram); });
        }
        InterpretationMap& stored = terms[term][indexKey];
        for (auto& [number, interpretation] : found) {
            // try_emplace leaves its argument unmoved when the number exists already, which is
            // what allows the same interpretation to be merged afterwards.
            auto [position, inserted] = stored.try_emplace(number, std::move(interpretation));
            if (!inserted) {
                position->second.MergeFrom(std::move(interpretation));
            }
        }
    }

    // Registration.

    void AddNgramIterator(KeyType keyType, uint8_t directory, const std::string& column, const std::string& ngram) {
        IteratorMap& map = mIterators[keyType];
        // An n-gram shared by several terms or readings has one iterator, and one from an earlier
        // preparation is not sought again.
        if (map.contains(KeyView{directory, column, ngram})) {
            return;
        }
        Db::SecondaryIterator iterator(mDatabase, directory, column, ngram, mSnapshot);
        SeekToResumePoint(iterator);
        map.emplace(NgramIteratorKey{directory, column, ngram}, std::move(iterator));
        // A single-byte n-gram also needs the entries under the column index. The companion is
        // stored under the same key, with kByteNgrams as directory, so one KeyView finds both, and
        // the n-gram counts as present when either stands on the key.
        if (directory == Directories::kByteNgrams && ngram.size() == 1) {
            IteratorMap& single = mIterators[kSingleByteKeys];
            if (!single.contains(KeyView{directory, column, ngram})) {
                Db::SecondaryIterator companion(mDatabase, Directories::kColumnIndex, column, ngram, mSnapshot);
                SeekToResumePoint(companion);
                single.emplace(NgramIteratorKey{directory, column, ngram}, std::move(companion));
            }
        }
    }

    void SeekToResumePoint(Db::SecondaryIterator& iterator) const {
        std::optional<PrimaryKey> target;
        if (mReachedPk) {
            // The reached key itself is still to be searched unless it was passed or returned.
            // After returning (5, 2), a new forward iterator starts at (5, 3) and a backward one
            // at (5, 1).
            if (mReachedPk != mSearchedThroughPk && mReachedPk != mLastResultPk) {
                target = mReachedPk;
            } else if (Forward()) {
                target = PrimaryKeySuccessor(*mReachedPk);
            } else {
                target = PrimaryKeyPredecessor(*mReachedPk);
                if (!target) {
                    // Nothing lies before (0, 0).
                    EndBackward(iterator);
                    return;
                }
            }
        } else if (mStartPk) {
            target = mStartPk;
        }
        if (target) {
            SeekIterator(iterator, *target);
        }
    }

    // The merge.

    void FindTrailingPk(KeyType keyType) {
        // Called once per key type after a reset. The calls share mTrailingPk, so a strictly
        // nearer key clears the lists of all types. Going forward with iterators at 30, 10, 10 and
        // 20, the first 10 drops the 30, the second joins it and the 20 is ignored.
        for (IteratorEntry& entry : mIterators[keyType]) {
            const Db::SecondaryIterator& iterator = entry.second;
            if (iterator.HasEnded()) {
                continue;
            }
            const PrimaryKey& key = iterator.CurrentPrimaryKey();
            if (!mTrailingPk || Precedes(key, *mTrailingPk)) {
                ResetTrailingPk();
                mTrailingPk = key;
                mLowest[keyType].push_back(&entry);
            } else if (key == *mTrailingPk) {
                mLowest[keyType].push_back(&entry);
            }
        }
    }

    [[nodiscard]] const TermMap& TermsOf(const Nodes::ColumnSubstring& term) const {
        return FamilyOf(term.mValue) == Family::Text ? mTextSubstringTerms : mByteSubstringTerms;
    }

    [[nodiscard]] bool InLowest(KeyType keyType, const NgramIndexKey& indexKey, const std::string& ngram) const {
        for (const IteratorEntry* entry : mLowest[keyType]) {
            const NgramIteratorKey& key = entry->first;
            if (key.mDirectory == indexKey.mDirectory && key.mNgram == ngram && key.mColumn == indexKey.mColumn) {
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] bool IsNgramAtTrailingPk(Family family, const NgramIndexKey& indexKey,
                                           const std::string& ngram) const {
        if (family == Family::Text) {
            return InLowest(kTextKeys, indexKey, ngram);
        }
        return InLowest(kByteNgramKeys, indexKey, ngram) ||
               (ngram.size() == 1 && InLowest(kSingleByteKeys, indexKey, ngram));
    }

    [[nodiscard]] bool CheckMatchWithCurrentTrailingPks(Family family, const NgramIndexKey& indexKey,
                                                        const Interpretation& interpretation) const {
        // Every kind of set that is not empty has to be satisfied. Presence means that an iterator
        // for the n-gram stands on the trailing key.
        const auto present = [&](const std::string& ngram) { return IsNgramAtTrailingPk(family, indexKey, ngram); };
        const auto anyPresent = [&](const std::set<std::string>& set) {
            for (const auto& ngram : set) {
                if (present(ngram)) {
                    return true;
                }
            }
            return false;
        };
        bool hadNonemptyTerm = false;
        if (!interpretation.mAllOfNgrams.empty()) {
            hadNonemptyTerm = true;
            for (const auto& ngram : interpretation.mAllOfNgrams) {
                if (!present(ngram)) {
                    return false;
                }
            }
        }
        if (!interpretation.mByteBoundaryCasedAndNgrams.empty()) {
            hadNonemptyTerm = true;
            for (const auto& set : interpretation.mByteBoundaryCasedAndNgrams) {
                if (!anyPresent(set)) {
                    return false;
                }
            }
        }
        if (!interpretation.mAnyOfNgrams.empty()) {
            hadNonemptyTerm = true;
            if (!anyPresent(interpretation.mAnyOfNgrams)) {
                return false;
            }
        }
        if (!interpretation.mDecisiveNgrams.empty()) {
            return anyPresent(interpretation.mDecisiveNgrams);
        }
        VARNEL_ASSERT(hadNonemptyTerm, "at least one set within interpretation must have be non-empty");
        return hadNonemptyTerm;
    }

    // Answers from the n-grams alone, so true means possible, not certain: "abcbcd" contains both
    // "abc" and "bcd" but not "abcd". Next therefore tests the row as well, while a false passes
    // the key without reading it.
    [[nodiscard]] bool NodeMatchesAtTrailingPk(const FrameSearchQueryNode& node) const {
        switch (node.index()) {
        case 0:
            for (const auto& child : std::get<Nodes::And>(node).mTerms) {
                if (!NodeMatchesAtTrailingPk(child)) {
                    return false;
                }
            }
            return true;
        case 1:
            for (const auto& child : std::get<Nodes::Or>(node).mTerms) {
                if (NodeMatchesAtTrailingPk(child)) {
                    return true;
                }
            }
            return false;
        case 2: {
            const auto& term = std::get<Nodes::ColumnSubstring>(node);
            const TermMap& terms = TermsOf(term);
            const auto found = terms.find(term);
            if (found == terms.end()) {
                return false;
            }
            const Family family = FamilyOf(term.mValue);
            for (const auto& [indexKey, interpretations] : found->second) {
                for (const auto& [number, interpretation] : interpretations) {
                    if (CheckMatchWithCurrentTrailingPks(family, indexKey, interpretation)) {
                        return true;
                    }
                }
            }
            return false;
        }
        // False whenever the merge runs, since the flag is set only together with mFullScan; an
        // equality term then makes its And fail and adds nothing to its Or.
        case 3: return mEqualityPossible;
        case 4: return true;
        default: throw std::bad_variant_access();
        }
    }

    // Term bounds.

    void AllCombine(TermBounds& a, const TermBounds& r) const {
        // Both sides are needed, so nothing can match before the later of the two earliest
        // matches.
        const QueryBound earliest = Later(a.mEarliestMatch, r.mEarliestMatch);
        // Here k serves both sides, so the nearer of the two limits wins. Going forward, with a at
        // the start and skip 40, and r at 30 and skip 60, the limits are later(40, 30) = 40 and
        // later(30, 60) = 60, and k may go to 40.
        if (a.mSkipTarget && r.mSkipTarget) {
            a.mSkipTarget = Earlier(Later(*a.mSkipTarget, r.mEarliestMatch), Later(earliest, *r.mSkipTarget));
        } else if (a.mSkipTarget) {
            // Only one side uses k, but the other still lets it jump: if r cannot match before 50,
            // k has no need to stop before 50.
            a.mSkipTarget = Later(*a.mSkipTarget, r.mEarliestMatch);
        } else if (r.mSkipTarget) {
            a.mSkipTarget = Later(earliest, *r.mSkipTarget);
        }
        a.mEarliestMatch = earliest;
    }

    void AnyCombine(TermBounds& a, const TermBounds& r) const {
        a.mEarliestMatch = Earlier(a.mEarliestMatch, r.mEarliestMatch);
        // A side without a skip target does not use k and can match without it, so it sets no
        // limit on the jump. With two targets the nearer one must win, or a match of the other
        // side could be jumped over.
        if (r.mSkipTarget) {
            a.mSkipTarget = a.mSkipTarget ? Earlier(*a.mSkipTarget, *r.mSkipTarget) : *r.mSkipTarget;
        }
    }

    // Folds `count` bounds given by `component(i)`, all of them needed (`all`)
    // or any one enough. Over nothing: start of travel when all are needed,
    // end of travel when any is enough, without a skip target.
    template <typename Component> TermBounds Fold(bool all, std::size_t count, Component component) const {
        if (count == 0) {
            return {all ? StartOfTravel() : EndOfTravel(), std::nullopt};
        }
        // Component is called once for each index in rising order. FoldSet and the substring case
        // of ComputeTermBounds rely on this, as their callbacks ignore the index and advance an
        // iterator.
        TermBounds result = component(0);
        for (std::size_t i = 1; i < count; ++i) {
            const TermBounds next = component(i);
            if (all) {
                AllCombine(result, next);
            } else {
                AnyCombine(result, next);
            }
        }
        return result;
    }

    template <typename Set> TermBounds FoldSet(bool all, const Set& set, Family family, const NgramIndexKey& indexKey,
                                               KeyType keyType, const NgramIteratorKey& k) const {
        auto position = set.begin();
        return Fold(all, set.size(), [&](std::size_t) { return NgramBounds(family, indexKey, *position++, keyType, k); });
    }

    [[nodiscard]] QueryBound PositionOf(const Db::SecondaryIterator& iterator) const {
        return iterator.HasEnded() ? EndOfTravel() : QueryBound::At(iterator.CurrentPrimaryKey());
    }

    [[nodiscard]] TermBounds NgramBounds(Family family, const NgramIndexKey& indexKey, const std::string& ngram,
                                         KeyType keyType, const NgramIteratorKey& k) const {
        // Both byte key types belong to one family, so when k is the single-byte companion its
        // n-gram is recognised as its own too.
        const bool sameFamily = (family == Family::Text) == (keyType == kTextKeys);
        if (sameFamily && k.mDirectory == indexKey.mDirectory && k.mNgram == ngram && k.mColumn == indexKey.mColumn) {
            // This is the iterator about to move, so its present position must not bound it. The
            // start of travel is neutral in Later and leaves the decision to the other iterators.
            return {StartOfTravel(), StartOfTravel()};
        }
        const KeyView view{indexKey.mDirectory, indexKey.mColumn, ngram};
        if (family == Family::Text) {
            return {PositionOf(FindIterator(mIterators[kTextKeys], view)), std::nullopt};
        }
        const QueryBound position = PositionOf(FindIterator(mIterators[kByteNgramKeys], view));
        if (indexKey.mDirectory == Directories::kByteNgrams && ngram.size() == 1) {
            const QueryBound single = PositionOf(FindIterator(mIterators[kSingleByteKeys], view));
            // Either iterator is enough to make the n-gram present, hence the nearer of the two.
            return {Earlier(position, single), std::nullopt};
        }
        return {position, std::nullopt};
    }

    static const Db::SecondaryIterator& FindIterator(const IteratorMap& map, const KeyView& view) {
        const auto found = map.find(view);
        if (found == map.end()) {
            throw std::out_of_range("invalid map<K, T> key");
        }
        return found->second;
    }

    [[nodiscard]] TermBounds InterpretationBounds(Family family, const NgramIndexKey& indexKey,
                                                  const Interpretation& interpretation, KeyType keyType,
                                                  const NgramIteratorKey& k) const {
        // Up to four kinds of set, each folded by its own rule and then joined as all needed: the
        // same conditions that CheckMatchWithCurrentTrailingPks tests. The two must agree, or an
        // iterator could jump over a key that would have matched.
        std::array<TermBounds, 4> components;
        std::size_t count = 0;
        if (!interpretation.mAllOfNgrams.empty()) {
            components[count++] = FoldSet(true, interpretation.mAllOfNgrams, family, indexKey, keyType, k);
        }
        if (!interpretation.mByteBoundaryCasedAndNgrams.empty()) {
            const auto& sets = interpretation.mByteBoundaryCasedAndNgrams;
            components[count++] = Fold(true, sets.size(), [&](std::size_t i) {
                return FoldSet(false, sets[i], family, indexKey, keyType, k);
            });
        }
        if (!interpretation.mAnyOfNgrams.empty()) {
            components[count++] = FoldSet(false, interpretation.mAnyOfNgrams, family, indexKey, keyType, k);
        }
        if (!interpretation.mDecisiveNgrams.empty()) {
            components[count++] = FoldSet(false, interpretation.mDecisiveNgrams, family, indexKey, keyType, k);
        }
        return Fold(true, count, [&](std::size_t i) { return components[i]; });
    }

    [[nodiscard]] TermBounds ComputeTermBounds(const FrameSearchQueryNode& node, KeyType keyType,
                                               const NgramIteratorKey& k) const {
        switch (node.index()) {
        case 0: {
            const auto& terms = std::get<Nodes::And>(node).mTerms;
            return Fold(true, terms.size(), [&](std::size_t i) { return ComputeTermBounds(terms[i], keyType, k); });
        }
        case 1: {
            const auto& terms = std::get<Nodes::Or>(node).mTerms;
            return Fold(false, terms.size(), [&](std::size_t i) { return ComputeTermBounds(terms[i], keyType, k); });
        }
        case 2: {
            const auto& term = std::get<Nodes::ColumnSubstring>(node);
            const TermMap& terms = TermsOf(term);
            const auto found = terms.find(term);
            if (found == terms.end()) {
                // The term cannot match anywhere. In an And this sends an iterator used by a
                // sibling term to the end of travel; in an Or it does not change that iterator's
                // target.
                return {EndOfTravel(), std::nullopt};
            }
            const Family family = FamilyOf(term.mValue);
            auto indexEntry = found->second.begin();
            return Fold(false, found->second.size(), [&](std::size_t) {
                const auto& [indexKey, interpretations] = *indexEntry++;
                auto interpretation = interpretations.begin();
                return Fold(false, interpretations.size(), [&](std::size_t) {
                    return InterpretationBounds(family, indexKey, (interpretation++)->second, keyType, k);
                });
            });
        }
        case 3: return {mEqualityPossible ? StartOfTravel() : EndOfTravel(), std::nullopt};
        case 4: return {StartOfTravel(), std::nullopt};
        default: throw std::bad_variant_access();
        }
    }

    void AdvanceLowestIterators(KeyType keyType) {
        VARNEL_ASSERT(mTrailingPk, "must have determined a lowest PK");
        // Bounds are computed anew for each iterator, so one moved a moment ago already counts
        // with its new position. Going forward in an And of X at 10 and Y at 50, X gets the target
        // 50 and seeks straight to it; in an Or it gets the start of travel and takes a single
        // step.
        for (IteratorEntry* entry : mLowest[keyType]) {
            const TermBounds bounds = ComputeTermBounds(mQuery, keyType, entry->first);
            Db::SecondaryIterator& iterator = entry->second;
            // Every registered n-gram belongs to a stored reading, so the
            // query always has a say; should it not, the iterator still
            // moves on rather than holding the search at this key.
            const QueryBound target = bounds.mSkipTarget ? *bounds.mSkipTarget : StartOfTravel();
            if (target.mKind == QueryBound::Kind::Key) {
                // An iterator already at or past its target has to leave the trailing key all the
                // same, or the merge would find the same candidate again.
                if (!iterator.HasEnded() && Precedes(iterator.CurrentPrimaryKey(), target.mKey)) {
                    SeekIterator(iterator, target.mKey);
                } else {
                    StepIterator(iterator);
                }
            } else if (IsStart(target)) {
                StepIterator(iterator);
            } else if (Forward()) {
                VARNEL_ASSERT(mLastVisiblePk);
                // No key ahead can match through this iterator, so it is moved past the last
                // visible row.
                iterator.SeekPrimaryKey(PrimaryKeySuccessor(*mLastVisiblePk));
            } else {
                EndBackward(iterator);
            }
        }
    }

    // Paging.

    BoundedResult Next(unsigned int* budget) {
        if (mFullScan) {
            return ScanNext(budget);
        }
        for (;;) {
            // The budget counts candidates passed, not frames found, and null means no limit. When
            // it runs out, all positions stay in place and a later call with a new budget goes on
            // from there.
            if (budget != nullptr && *budget == 0) {
                return {};
            }
            if (!mTrailingPk) {
                mTrailingPkEvaluated = false;
                ResetTrailingPk();
                FindTrailingPk(kTextKeys);
                FindTrailingPk(kByteNgramKeys);
                FindTrailingPk(kSingleByteKeys);
                if (!mTrailingPk) {
                    NoteEndReached();
                    return {std::nullopt, true};
                }
                mReachedPk = mTrailingPk;
                // The frame returned last, found again after a snapshot
                // update dropped the candidate, is passed, not repeated.
                mTrailingPkEvaluated = mTrailingPk == mLastResultPk;
            }
            if (!mTrailingPkEvaluated) {
                mTrailingPkEvaluated = true;
                if (NodeMatchesAtTrailingPk(mQuery)) {
                    mPrimaryIterator.SeekPrimaryKey(*mTrailingPk);
                    // Setting this flag matters if a later snapshot turns on the full scan:
                    // ScanNext then continues after this row instead of testing it again.
                    mPrimaryRowTaken = true;
                    if (mPrimaryIterator.HasEnded() || mPrimaryIterator.CurrentPrimaryKey() != *mTrailingPk) {
                        throw std::runtime_error("missing primary key pointed to by secondary indexes");
                    }
                    const FrameV2Data& frame = mPrimaryIterator.CurrentFrame();
                    if (FrameQueryMatches(mQuery, frame)) {
                        // The candidate is kept on return and is already marked as evaluated, so
                        // the next call falls through to the advance below.
                        mLastResultPk = mTrailingPk;
                        return {FoundFrame{frame, std::get<1>(*mTrailingPk)}, false};
                    }
                }
            }
            // Recorded before the iterators move. The three advances need mTrailingPk and mLowest,
            // so the reset must come after them.
            mSearchedThroughPk = mTrailingPk;
            AdvanceLowestIterators(kTextKeys);
            AdvanceLowestIterators(kByteNgramKeys);
            AdvanceLowestIterators(kSingleByteKeys);
            ResetTrailingPk();
            if (budget != nullptr) {
                --*budget;
            }
        }
    }

    // Records that every visible key in the direction was searched, so that
    // iterators registered later start beyond them.
    void NoteEndReached() {
        // With (0, 0) as reached and searched key, SeekToResumePoint finds no predecessor and
        // leaves new backward iterators ended.
        if (!Forward()) {
            mReachedPk = PrimaryKey{0, 0};
        } else if (!mLastVisiblePk || (mStartPk && Precedes(*mLastVisiblePk, *mStartPk))) {
            // Nothing at or after the start was seen: later iterators begin
            // at the start itself.
            mReachedPk.reset();
        } else {
            mReachedPk = mLastVisiblePk;
        }
        mSearchedThroughPk = mReachedPk;
    }

    BoundedResult ScanNext(unsigned int* budget) {
        for (;;) {
            if (budget != nullptr && *budget == 0) {
                return {};
            }
            if (mPrimaryIterator.HasEnded()) {
                return {std::nullopt, true};
            }
            if (mPrimaryRowTaken) {
                if (Forward()) {
                    mPrimaryIterator.Next();
                } else {
                    mPrimaryIterator.Previous();
                }
                // Cleared before the end test, so whatever row the iterator stands on next counts
                // as unread.
                mPrimaryRowTaken = false;
                if (mPrimaryIterator.HasEnded()) {
                    return {std::nullopt, true};
                }
            }
            mPrimaryRowTaken = true;
            const FrameV2Data& frame = mPrimaryIterator.CurrentFrame();
            if (FrameQueryMatches(mQuery, frame)) {
                return {FoundFrame{frame, std::get<1>(mPrimaryIterator.CurrentPrimaryKey())}, false};
            }
            if (budget != nullptr) {
                // Only rows that fail cost budget. With a budget of 2, if rows 1 and 2 fail, the
                // call returns; the next call steps off row 2 and tests row 3.
                --*budget;
            }
        }
    }

    void SeekInclusive(const PrimaryKey& key, FrameSearchDirection direction) {
        ResetTrailingPk();
        mTrailingPkEvaluated = false;
        // The direction must be set before the seeks below, since SeekIterator picks its call by
        // it.
        mDirection = direction;
        mStartPk = key;
        // Forgets the progress of the previous search, so a frame returned before can be returned
        // again and iterators registered later begin at mStartPk.
        mReachedPk.reset();
        mSearchedThroughPk.reset();
        mLastResultPk.reset();
        if (Forward()) {
            mPrimaryIterator.SeekPrimaryKey(key);
        } else {
            mPrimaryIterator.SeekPrimaryKeyForPrevious(key);
        }
        mPrimaryRowTaken = false;
        ForEachIterator([&](Db::SecondaryIterator& iterator) { SeekIterator(iterator, key); });
    }
};

QuerySlot::QuerySlot(FrameSearchQueryNode query, std::shared_ptr<FrameDB::FrameDB> database,
                     std::shared_ptr<FrameDB::FrameDB::Snapshot> snapshot)
    : mState(std::make_unique<State>(std::move(query), std::move(database), std::move(snapshot))) {
    mState->UpdateSnapshot(nullptr);
}

QuerySlot::~QuerySlot() = default;

QuerySlot::BoundedResult QuerySlot::Next(unsigned int* budget) { return mState->Next(budget); }

// Without a budget the call returns only with a frame or at the end of the search, so an empty
// optional means that nothing is left in this snapshot.
std::optional<QuerySlot::FoundFrame> QuerySlot::NextUnbounded() { return Next(nullptr).mFrame; }

void QuerySlot::SeekInclusive(const PrimaryKey& key, FrameSearchDirection direction) {
    mState->SeekInclusive(key, direction);
}

void QuerySlot::SeekExclusive(const PrimaryKey& key, FrameSearchDirection direction) {
    // From (7, 3), forward starts at (7, 4) and backward at (7, 2); backward from (7, 0) starts at
    // (6, max). Backward from (0, 0) has no place to start and throws, leaving the slot as it was.
    if (direction == FrameSearchDirection::Forward) {
        mState->SeekInclusive(PrimaryKeySuccessor(key), direction);
        return;
    }
    const auto previous = PrimaryKeyPredecessor(key);
    if (!previous) {
        throw std::runtime_error(std::string(kSeekOutOfRangeMessage));
    }
    mState->SeekInclusive(*previous, direction);
}

void QuerySlot::SeekToTime(const GraphTime& time, FrameSearchDirection direction) {
    // The index half of the key is chosen so that all frames at exactly this time are included: 0
    // comes before them going forward, the largest index after them going backward.
    const FrameDB::Uint128 picoseconds = FrameDB::GraphTimeToPicoseconds(time);
    mState->SeekInclusive({picoseconds, direction == FrameSearchDirection::Forward
                                            ? uint64_t{0}
                                            : std::numeric_limits<uint64_t>::max()},
                          direction);
}

void QuerySlot::UpdateSnapshot(std::shared_ptr<FrameDB::FrameDB::Snapshot> snapshot) {
    mState->UpdateSnapshot(std::move(snapshot));
}

bool QuerySlot::IsFullScan() const { return mState->mFullScan; }

std::size_t QuerySlot::IteratorCount() const {
    std::size_t count = 0;
    // Counts single-byte companions as well, and iterators registered before the query turned to a
    // full scan.
    for (const auto& map : mState->mIterators) {
        count += map.size();
    }
    return count;
}

std::unique_ptr<QuerySlot> CreateQuerySlot(std::shared_ptr<FrameDB::FrameDB> database, FrameSearchQueryNode query) {
    // Taken first, because the next line moves `database` away and leaves it null.
    auto snapshot = database->GetSnapshot();
    return std::make_unique<QuerySlot>(std::move(query), std::move(database), std::move(snapshot));
}

} // namespace Varnel::Graph
