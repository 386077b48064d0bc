#include "frame_db_rows.h"

#include "graph_data/frame_json_text.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <utf8.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>

namespace Varnel::FrameDB {

namespace {

constexpr const char* kWriteContext = "Failed to write to RocksDB database";

std::string_view View(const KeyBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Entries put twice are kept once by the sort.
class BatchSink final : public EntrySink {
public:
    BatchSink(SortedEntries& entries, const DistinctKeys& written) : mEntries(entries), mWritten(written) {}
    void Put(std::string_view key, std::string_view value, std::size_t runLength,
             const char* /*context*/) override {
        mEntries.Put(key, value, runLength);
    }
    void PutDistinct(std::string_view key, const char* /*context*/) override { mEntries.PutDistinct(key, mWritten); }
    void CountDistinct(std::size_t keySize) override { mEntries.CountDistinct(keySize); }
    bool PutPosting(std::string_view prefix, const PrimaryKey& primaryKey) override {
        return mEntries.PutPosting(prefix, primaryKey);
    }

private:
    SortedEntries& mEntries;
    const DistinctKeys& mWritten;
};

std::size_t VarintLength(std::size_t value) {
    std::size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// A WriteBatch record: type, length-prefixed key and value.
std::size_t RecordSize(std::size_t keySize, std::size_t valueSize) {
    return 1 + VarintLength(keySize) + keySize + VarintLength(valueSize) + valueSize;
}

void WriteFrameToSink(EntrySink& sink, FrameDB::WriterState& state, uint64_t frameIndex,
                      const Graph::FrameV2Data& frame) {
    // Checked before the first put, so a rejected frame leaves nothing behind.
    CheckFrameText(frame);

    const PrimaryKey primaryKey = MakePrimaryKey(frame.mGraphInterval.mBegin, frameIndex);
    KeyBytes& key = state.mKeyBuffer;
    key.clear();
    AppendKeyUint8(Directories::kFrameRows, key);
    AppendKeyUint128(std::get<0>(primaryKey), key);
    AppendKeyUint64(frameIndex, key);
    std::string& json = state.mRowText;
    json.clear();
    Graph::AppendFrameV2DataJsonText(frame, json);
    // The rows' run is their directory: frames come in primary-key order.
    sink.Put(View(key), json, 2, kWriteContext);

    if (!state.mFrameTypesSeen.contains(frame.mType)) {
        key.clear();
        AppendKeyUint8(Directories::kFrameTypes, key);
        AppendKeyString(frame.mType, key);
        sink.Put(View(key), {}, key.size(), kWriteContext);
        state.mFrameTypesSeen.insert(frame.mType);
    }

    for (const Graph::FrameV2Field& field : frame.mData) {
        ColumnMetadataEntry column{field.mName, ColumnTypeOf(field.mValue)};
        if (!state.mColumnsSeen.contains(column)) {
            std::string text;
            ColumnToJsonText(column, text);
            key.clear();
            AppendKeyUint8(Directories::kColumnRegistry, key);
            AppendKeyUint64(state.mColumnsSeen.size(), key);
            sink.Put(View(key), text, key.size(), kWriteContext);
            state.mColumnsSeen.insert(std::move(column));
        }
        WriteFieldIndexes(sink, state, primaryKey, field.mName, field.mValue);
    }
}

} // namespace

void CheckFrameText(const Graph::FrameV2Data& frame) {
    for (const Graph::FrameV2Field& field : frame.mData) {
        const auto* text = std::get_if<std::string>(&field.mValue);
        if (text == nullptr) {
            continue;
        }
        auto it = text->begin();
        while (it != text->end()) {
            const auto start = it;
            try {
                utf8::next(it, text->end());
            } catch (const utf8::not_enough_room&) {
                throw utf8::invalid_utf8(static_cast<uint8_t>(*start));
            }
        }
    }
}

bool DistinctKeys::Insert(std::string_view key) {
    if (mKeys.size() >= kMaxKeys) {
        mKeys.clear();
    }
    return mKeys.emplace(absl::string_view(key.data(), key.size())).second;
}

void DistinctKeys::Merge(DistinctKeys& other) {
    if (mKeys.size() + other.mKeys.size() > kMaxKeys) {
        mKeys.clear();
    }
    if (mKeys.empty()) {
        mKeys.swap(other.mKeys);
    } else {
        mKeys.merge(other.mKeys);
    }
    other.mKeys.clear();
}

void SortedEntries::PutDistinct(std::string_view key, const DistinctKeys& written) {
    if (written.Contains(key) || !mPendingDistinct.Insert(key)) {
        // Counted as put all the same: writers size their batches by it.
        mDataSize += RecordSize(key.size(), 0);
        return;
    }
    Put(key, {}, key.size());
}

bool SortedEntries::PutPosting(std::string_view prefix, const PrimaryKey& primaryKey) {
    mDataSize += RecordSize(prefix.size() + NestedKeySize(primaryKey), 0);
    return mPostings.Add(prefix, primaryKey);
}

void SortedEntries::CountDistinct(std::size_t keySize) { mDataSize += RecordSize(keySize, 0); }

void SortedEntries::PutSorted(std::string_view key, std::string_view value) {
    if (mSortedFrom == SIZE_MAX) {
        mSortedFrom = mEntries.size();
    }
    Put(key, value);
    if (mEntries.size() - mSortedFrom >= 2 && CompareKeys(mEntries[mEntries.size() - 2], mEntries.back()) >= 0) {
        mSortedInOrder = false;
    }
}

int SortedEntries::CompareKeys(const Entry& left, const Entry& right) const {
    if (left.mHead != right.mHead) {
        return left.mHead < right.mHead ? -1 : 1;
    }
    if (left.mHead2 != right.mHead2) {
        return left.mHead2 < right.mHead2 ? -1 : 1;
    }
    // Equal heads of keys this long are equal first bytes (shorter keys are
    // padded, so they compare whole).
    const std::size_t skip = left.mKeyLength >= 16 && right.mKeyLength >= 16 ? 16 : 0;
    return Key(left).substr(skip).compare(Key(right).substr(skip));
}

void SortedEntries::Put(std::string_view key, std::string_view value, std::size_t runLength) {
    if (key.size() > UINT32_MAX || value.size() > UINT32_MAX || mEntries.size() >= UINT32_MAX) {
        throw FrameDBError(rocksdb::Status::InvalidArgument("entry too large"), kWriteContext);
    }
    Entry entry;
    for (std::size_t i = 0; i < 8; ++i) {
        entry.mHead = (entry.mHead << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
        entry.mHead2 = (entry.mHead2 << 8) | (i + 8 < key.size() ? static_cast<uint8_t>(key[i + 8]) : 0);
    }
    entry.mOffset = mBytes.size();
    entry.mKeyLength = static_cast<uint32_t>(key.size());
    entry.mValueLength = static_cast<uint32_t>(value.size());
    entry.mRunLength = static_cast<uint32_t>(std::min(runLength, key.size()));
    mBytes.append(key);
    mBytes.append(value);
    mEntries.push_back(entry);
    mDataSize += RecordSize(key.size(), value.size());
}

bool SortedEntries::OrderByRuns(uint32_t count) {
    absl::flat_hash_map<absl::string_view, uint32_t> runs;
    runs.reserve(count / 8);
    mRunOf.resize(count);
    mRunLast.clear();
    mRunNames.clear();
    mRunSuffixHead.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const Entry& entry = mEntries[i];
        const std::string_view name(mBytes.data() + entry.mOffset, entry.mRunLength);
        const auto [found, added] = runs.try_emplace(absl::string_view(name.data(), name.size()),
                                                     static_cast<uint32_t>(mRunNames.size()));
        const uint32_t run = found->second;
        const uint8_t suffixHead =
            entry.mKeyLength > entry.mRunLength ? static_cast<uint8_t>(mBytes[entry.mOffset + entry.mRunLength]) : 0;
        if (added) {
            mRunNames.push_back(name);
            mRunLast.push_back(i);
            mRunSuffixHead.push_back(suffixHead);
        } else {
            mRunSuffixHead[run] = std::max(mRunSuffixHead[run], suffixHead);
            const Entry& last = mEntries[mRunLast[run]];
            if (Key(entry).substr(entry.mRunLength) < Key(last).substr(last.mRunLength)) {
                return false;
            }
            mRunLast[run] = i;
        }
        mRunOf[i] = run;
    }
    const auto runCount = static_cast<uint32_t>(mRunNames.size());
    mRunOrder.resize(runCount);
    for (uint32_t run = 0; run < runCount; ++run) {
        mRunOrder[run] = run;
    }
    std::sort(mRunOrder.begin(), mRunOrder.end(),
              [this](uint32_t left, uint32_t right) { return mRunNames[left] < mRunNames[right]; });
    // Runs in name order are runs in key order unless a name begins the next
    // one (an n-gram ending where a longer one escapes a zero byte): then the
    // shorter run's keys must go on with bytes below the longer name's next.
    for (uint32_t at = 0; at + 1 < runCount; ++at) {
        const uint32_t run = mRunOrder[at];
        const std::string_view name = mRunNames[run];
        const std::string_view nextName = mRunNames[mRunOrder[at + 1]];
        if (nextName.starts_with(name) && mRunSuffixHead[run] >= static_cast<uint8_t>(nextName[name.size()])) {
            return false;
        }
    }
    // Counting sort of the entries by the rank of their run, keeping put
    // order within a run; mRunLast becomes each run's next slot.
    std::vector<uint32_t>& next = mRunLast;
    next.assign(runCount, 0);
    for (uint32_t i = 0; i < count; ++i) {
        ++next[mRunOf[i]];
    }
    uint32_t slot = 0;
    for (const uint32_t run : mRunOrder) {
        const uint32_t size = next[run];
        next[run] = slot;
        slot += size;
    }
    mOrder.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        mOrder[next[mRunOf[i]]++] = i;
    }
    return true;
}

void SortedEntries::OrderBySort(uint32_t count) {
    std::vector<uint32_t>& order = mOrder;
    order.resize(count);
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Key order; among equal keys put order, so that the last put wins.
    std::sort(order.begin(), order.end(), [this](uint32_t left, uint32_t right) {
        const int order = CompareKeys(mEntries[left], mEntries[right]);
        return order != 0 ? order < 0 : left < right;
    });
}

void SortedEntries::MoveInto(rocksdb::WriteBatch& batch) {
    const auto put = [&](const Entry& entry) {
        CheckStatus(batch.Put(rocksdb::Slice(mBytes.data() + entry.mOffset, entry.mKeyLength),
                              rocksdb::Slice(mBytes.data() + entry.mOffset + entry.mKeyLength, entry.mValueLength)),
                    kWriteContext);
    };
    // The sorted entries are merged into the others' order unless they came
    // out of order; then all are sorted together.
    const bool merge = mSortedFrom != SIZE_MAX && mSortedInOrder;
    const auto count = static_cast<uint32_t>(merge ? mSortedFrom : mEntries.size());
    if (!OrderByRuns(count)) {
        OrderBySort(count);
    }
    const std::vector<uint32_t>& order = mOrder;
    std::size_t sorted = merge ? mSortedFrom : mEntries.size();
    for (std::size_t at = 0; at < order.size(); ++at) {
        const Entry& entry = mEntries[order[at]];
        // Sorted entries below this one go first; an equal one was put
        // later, so it replaces this.
        int against = 1;
        for (; sorted < mEntries.size(); ++sorted) {
            against = CompareKeys(mEntries[sorted], entry);
            if (against > 0) {
                break;
            }
            if (against < 0) {
                put(mEntries[sorted]);
            }
            if (against == 0) {
                break;
            }
        }
        if (against == 0) {
            continue;
        }
        if (at + 1 < order.size() && CompareKeys(mEntries[order[at + 1]], entry) == 0) {
            continue;
        }
        put(entry);
    }
    for (; sorted < mEntries.size(); ++sorted) {
        put(mEntries[sorted]);
    }
    mBytes.clear();
    mEntries.clear();
    mOrder.clear();
    mDataSize = 0;
    mSortedFrom = SIZE_MAX;
    mSortedInOrder = true;
}

void WriteFrameToBatch(SortedEntries& entries, FrameDB::WriterState& state, uint64_t frameIndex,
                       const Graph::FrameV2Data& frame) {
    BatchSink sink(entries, *state.mDistinctWritten);
    WriteFrameToSink(sink, state, frameIndex, frame);
}

} // namespace Varnel::FrameDB
