#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "app/avatar_models.h"
#include "avatar/avatar_rig.h"

using namespace vq;

// A scene that closes while a worker sets a rig up frees the models before the build's coroutine
// is destroyed (on its next resume, or with the scheduler). That late end must leave the freed
// memory alone: the models live in a buffer here, filled with a pattern once they are destroyed.
TEST(AvatarModels, ARigBuildEndingAfterTheModelsAreGoneLeavesTheirMemoryAlone) {
    const char* bin = std::getenv("VARQUEL_BIN_DIR");
    for (bool by_scheduler : {false, true}) {
        SCOPED_TRACE(by_scheduler ? "destroyed with the scheduler" : "destroyed on its resume");
        alignas(AvatarModels) unsigned char storage[sizeof(AvatarModels)];
        bool finished = false;
        {
            Scheduler scheduler;
            auto* models = new (storage) AvatarModels(std::string(bin ? bin : ".") + "/resources");
            scheduler.spawn([](AvatarModels& m, bool& done) -> Task<void> {
                co_await m.build_rig("", "Rig");
                done = true;
            }(*models, finished));
            ASSERT_EQ(models->building(), 1);
            models->~AvatarModels();
            std::memset(storage, 0xA5, sizeof storage);
            if (!by_scheduler) {
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (scheduler.task_count() > 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    scheduler.tick();
                }
                ASSERT_EQ(scheduler.task_count(), 0u) << "the worker's import never came back";
            }
        }
        EXPECT_FALSE(finished);
        size_t changed = 0;
        for (unsigned char b : storage) changed += b != 0xA5;
        EXPECT_EQ(changed, 0u) << "bytes of the destroyed models were written";
    }
}
