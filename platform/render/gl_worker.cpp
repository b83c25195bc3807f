/*
 * Runs queued jobs one at a time on a thread with its own surfaceless EGL context, which shares
 * objects with the context current in create(). create() starts the thread and waits until it
 * reports whether its context became current. From then on post() appends to the queue under the
 * mutex and wakes the thread. The destructor lets the queue run dry, joins the thread and only
 * then destroys the context.
 */
#include "platform/render/gl_worker.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vq {

// The mutex guards jobs, stop and started. display, config and shared are set before the thread
// starts, and context is written before started changes, so they are read without it.
struct GlWorker::State {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext shared = EGL_NO_CONTEXT;
    EGLContext context = EGL_NO_CONTEXT;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    int started = 0;  // 1 current, -1 could not make the context current
    std::thread thread;

    void run() {
        // Its work is never what a frame waits for, so it runs only when the frame's thread does
        // not: where both share a core, a job started in a frame would otherwise take the core
        // from that frame for milliseconds. The context is made here so that the driver's own
        // threads for it start at the same priority.
        sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                  3,
                                  EGL_CONTEXT_MINOR_VERSION,
                                  3,
                                  EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                  EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                  EGL_NONE};
        // The bound API is per-thread state that starts as OpenGL ES, so the new thread must
        // choose desktop GL itself.
        eglBindAPI(EGL_OPENGL_API);
        context = eglCreateContext(display, config, shared, attribs);
        bool ok = context != EGL_NO_CONTEXT &&
                  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = ok ? 1 : -1;
        }
        cv.notify_all();
        if (!ok) return;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return stop || !jobs.empty(); });
                // stop alone does not end the loop: with three jobs queued, all three still run
                // first. Clean-up work posted just before destruction is therefore done.
                if (jobs.empty()) break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs with the mutex released, so post() does not wait for a long job.
            job();
        }
        glFinish();
        // A context still current on a thread is only marked for destruction, so it is let go here
        // before the destructor destroys it.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
};

std::unique_ptr<GlWorker> GlWorker::create() {
    if (!epoxy_has_egl()) return nullptr;
    EGLDisplay display = eglGetCurrentDisplay();
    EGLContext shared = eglGetCurrentContext();
    if (display == EGL_NO_DISPLAY || shared == EGL_NO_CONTEXT ||
        !epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context"))
        return nullptr;
    EGLint config_id = 0, count = 0;
    EGLConfig config = nullptr;
    eglQueryContext(display, shared, EGL_CONFIG_ID, &config_id);
    // Looks up the config of the current context; given EGL_CONFIG_ID, eglChooseConfig ignores
    // other attributes, so at most one matches.
    const EGLint wanted[] = {EGL_CONFIG_ID, config_id, EGL_NONE};
    if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1) return nullptr;

    std::unique_ptr<GlWorker> w(new GlWorker());
    w->_state = std::make_shared<State>();
    State& s = *w->_state;
    s.display = display;
    s.config = config;
    s.shared = shared;
    s.thread = std::thread([&s] { s.run(); });
    std::unique_lock<std::mutex> lock(s.mutex);
    s.cv.wait(lock, [&] { return s.started != 0; });
    if (s.started < 0) {
        lock.unlock();
        s.thread.join();
        if (s.context != EGL_NO_CONTEXT) eglDestroyContext(display, s.context);
        return nullptr;
    }
    return w;
}

GlWorker::~GlWorker() {
    if (!_state) return;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->stop = true;
    }
    _state->cv.notify_all();
    _state->thread.join();
    eglDestroyContext(_state->display, _state->context);
}

void GlWorker::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->jobs.push_back(std::move(job));
    }
    _state->cv.notify_one();
}

}  // namespace vq
