#pragma once

// One open frame search: a query tree evaluated over one read snapshot of a
// frame database, paged through in primary-key order (start time, then frame
// index), forward or backward, in bounded steps that can be resumed.
//
// Substring terms are answered from the database's n-gram indexes: every
// n-gram a term needs has a posting iterator, the slot walks them together in
// key order and tests a frame row only where the indexes say the query can
// match; the row itself then decides (FrameQueryMatches). Queries the indexes
// cannot answer (a True, an equality that can match, a substring the lookup
// cannot represent) walk every frame row instead; both ways give the same
// frames.
//
// Not thread-safe: one thread at a time uses a slot. The snapshot keeps its
// view fixed; frames written later become visible through UpdateSnapshot.
//
// Errors: a malformed index key throws std::runtime_error "invalid key", a
// damaged store FrameDBError, an index entry without its frame row
// std::runtime_error "missing primary key pointed to by secondary indexes";
// a slot that threw may be destroyed or sought again.

#include "frame_db/frame_db.h"
#include "frame_db/frame_db_keys.h"

#include "graph_data/frame_query_records.h"
#include "graph_data/frame_search_messages.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/graph_time.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Varnel::Graph {

// The key next to `key` in ascending order, carrying into the start time.
[[nodiscard]] FrameDB::PrimaryKey PrimaryKeySuccessor(const FrameDB::PrimaryKey& key);
// The key before `key`; none for (0, 0).
[[nodiscard]] std::optional<FrameDB::PrimaryKey> PrimaryKeyPredecessor(const FrameDB::PrimaryKey& key);

class QuerySlot {
public:
    struct FoundFrame {
        FrameV2Data mFrame;
        uint64_t mFrameIndex = 0;
    };

    // A frame; or, without one, the end (mEndReached) or a spent budget.
    struct BoundedResult {
        std::optional<FoundFrame> mFrame;
        bool mEndReached = false;
    };

    // Walks Forward from the first frame until sought. Throws
    // std::runtime_error "not implemented" for a substring term whose
    // selector is QueryFieldType or QueryFieldData.
    QuerySlot(FrameSearchQueryNode query, std::shared_ptr<FrameDB::FrameDB> database,
              std::shared_ptr<FrameDB::FrameDB::Snapshot> snapshot);
    ~QuerySlot();
    QuerySlot(const QuerySlot&) = delete;
    QuerySlot& operator=(const QuerySlot&) = delete;

    // The next match in the slot's direction. `budget`, when given, is
    // lowered by one for each candidate passed without a result; at 0 the
    // call returns neither a frame nor the end.
    [[nodiscard]] BoundedResult Next(unsigned int* budget);
    // Next without a budget; empty at the end.
    [[nodiscard]] std::optional<FoundFrame> NextUnbounded();

    // The next result is the first match at or after (Forward) or at or
    // before (Backward) `key`.
    void SeekInclusive(const FrameDB::PrimaryKey& key, FrameSearchDirection direction);
    // As SeekInclusive from the key next to `key` in `direction`; Backward
    // from (0, 0) throws std::runtime_error "out of range seek" and changes
    // nothing.
    void SeekExclusive(const FrameDB::PrimaryKey& key, FrameSearchDirection direction);
    // Every frame starting at `time` is included either way.
    void SeekToTime(const GraphTime& time, FrameSearchDirection direction);

    // Moves onto a newer snapshot of the same database (empty: keep the
    // current one), keeping the position: later steps see the frames added.
    void UpdateSnapshot(std::shared_ptr<FrameDB::FrameDB::Snapshot> snapshot);

    // The slot walks every frame row rather than the indexes.
    [[nodiscard]] bool IsFullScan() const;
    // Number of posting iterators the slot holds.
    [[nodiscard]] std::size_t IteratorCount() const;

private:
    struct State;
    std::unique_ptr<State> mState;
};

// A slot over a fresh snapshot of `database`.
[[nodiscard]] std::unique_ptr<QuerySlot> CreateQuerySlot(std::shared_ptr<FrameDB::FrameDB> database,
                                                         FrameSearchQueryNode query);

} // namespace Varnel::Graph
