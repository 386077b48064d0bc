#pragma once

// The Api through which a node offers its frame database to other nodes: one
// database per set of analyzer results, numbered by generation from 1.
// Callable from any thread; callbacks run on the offering node's threads.

#include "frame_db/frame_db.h"

#include "graph_data/callback_provider.h"
#include "kernel/kernel.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel::Graph {

struct FrameDatabase {
    int64_t mGeneration = 0;
    // Empty before the first database opens.
    std::shared_ptr<FrameDB::FrameDB> mDatabase;
};

class FrameDBApi : public virtual Api {
public:
    ~FrameDBApi() override;

    [[nodiscard]] virtual RegistrationHandle RegisterDatabaseChangedCallback(std::function<void()> callback) = 0;
    // Runs when a generation's database holds every frame of its completed
    // analysis.
    [[nodiscard]] virtual RegistrationHandle RegisterDatabaseCompletedCallback(std::function<void()> callback) = 0;
    // Runs after every batch of frames committed.
    [[nodiscard]] virtual RegistrationHandle RegisterFramesWrittenCallback(std::function<void()> callback) = 0;
    // 0 until a database is complete.
    [[nodiscard]] virtual int64_t GetCompletedDatabaseGeneration() = 0;
    [[nodiscard]] virtual FrameDatabase GetDatabase() = 0;
};

} // namespace Varnel::Graph
