#pragma once

// A RocksDB memtable representation for writers that put their batches in
// key order, as the frame database's batch writer does.
//
// Entries are kept as runs: arrays of entries in ascending key order. An
// insert that continues the open run is an append; any other seals the open
// run and starts a new one. Sealed runs never change: they are merged two at
// a time into a new run, whenever a run is no bigger than twice the one
// sealed after it, so a memtable of n entries holds O(log n) runs. Readers
// walk all runs at once, always on the lowest (highest, going back) key.
//
// One writer at a time (RocksDB's allow_concurrent_memtable_write off), any
// number of readers: the run list and the open run are guarded by a mutex
// that an insert holds only for its append; merges are built outside it. An
// iterator seals the open run and keeps its own list of runs, so it needs no
// lock once made and sees what was inserted before it was made.

#include <rocksdb/memtablerep.h>

namespace Varnel::FrameDB {

class SortedRunsMemTableFactory final : public rocksdb::MemTableRepFactory {
public:
    using rocksdb::MemTableRepFactory::CreateMemTableRep;
    rocksdb::MemTableRep* CreateMemTableRep(const rocksdb::MemTableRep::KeyComparator& compare,
                                            rocksdb::Allocator* allocator, const rocksdb::SliceTransform* transform,
                                            rocksdb::Logger* logger) override;
    const char* Name() const override { return "Varnel.FrameDB.SortedRunsMemTable"; }
};

} // namespace Varnel::FrameDB
