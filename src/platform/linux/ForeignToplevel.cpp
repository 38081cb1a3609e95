// The front window from the wlroots foreign-toplevel protocol (sway, Hyprland, labwc, Wayfire, river...), on
// a Wayland connection of our own whatever platform Qt runs on. The protocol names windows by app_id only.
#include "BoundedConnect.h"
#include "FrontWindowSource.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>

#include <poll.h>
#include <wayland-client.h>

namespace platform {
namespace {

// Limit for one whole roundtrip, however many reads it takes. A frontNames() call that has to
// connect first makes up to three roundtrips, each with its own limit.
constexpr int kTimeoutMs = 1000;

// One window the compositor has announced. The entry owns its handle: closed() or disconnect()
// destroys it, whichever comes first.
struct Toplevel
{
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    // A batch of events applies at its "done"; until then the last batch's state holds.
    std::string pendingAppId, appId;
    bool pendingActivated = false, activated = false;
};

// Keeps one connection open between calls and lets the compositor's events maintain the toplevel
// list. Nothing reads the socket between calls: frontNames() runs a roundtrip, which dispatches
// the waiting events to the static callbacks below, and then looks for the activated entry. The
// callbacks therefore run on the caller's thread, inside roundtrip(), and the list needs no lock.
class ForeignToplevelSource : public FrontWindowSource
{
public:
    ~ForeignToplevelSource() override { disconnect(); }

    const char* name() const override { return "the wlroots foreign-toplevel protocol"; }
    const char* label() const override { return "foreign-toplevel"; }
    bool knowsProcesses() const override { return false; }

    bool frontNames(std::vector<std::string>* names) override
    {
        names->clear();
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const std::string displayName = wayland ? wayland : "";
        // The environment is read at each call, so a changed WAYLAND_DISPLAY drops the old
        // connection and its toplevels. It also clears the verdict of unsupported, which held for
        // the previous display only.
        if (displayName != connectedName) {
            disconnect();
            connectedName = displayName;
            unsupported = false;
        }
        if (displayName.empty() || unsupported)
            return false;
        if (!display && !connect())
            return false;
        // Everything the compositor sent before our question has arrived once the sync answers.
        if (!roundtrip()) {
            // The list may be out of date after a failed roundtrip, so it goes with the
            // connection; the next call connects afresh.
            disconnect();
            return false;
        }
        for (const Toplevel& toplevel : toplevels) {
            if (!toplevel.activated)
                continue;
            // Both the app_id and the programs of its desktop files are given, since a user may
            // list either. With app_id org.gnome.Terminal and Exec=/usr/bin/gnome-terminal the
            // names are org.gnome.Terminal and gnome-terminal; with app_id foot and Exec=foot the
            // name appears once.
            if (!toplevel.appId.empty())
                names->push_back(toplevel.appId);
            for (const std::string& command : desktopEntryCommands(toplevel.appId))
                if (command != toplevel.appId)
                    names->push_back(command);
            break;
        }
        // Also reached when no toplevel is activated: the names are then empty, which means no
        // window in front rather than a failure.
        return true;
    }

private:
    bool connect()
    {
        // A compositor that never accepts would hold a plain wl_display_connect for ever.
        static std::atomic<bool> hanging{false};
        display = connectWithin<wl_display>([] { return wl_display_connect(nullptr); },
                                            &wl_display_disconnect, std::chrono::milliseconds(500), &hanging);
        if (!display)
            return false;
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, this);
        // The globals, then the toplevels the manager announces at once.
        if (!roundtrip() || (manager && !roundtrip())) {
            disconnect();
            return false;
        }
        if (!manager) {
            // Not a wlroots compositor (GNOME, KDE): no use asking again on this display.
            unsupported = true;
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        // Proxies go before the display they belong to, because wl_display_disconnect frees the
        // connection they use. Every pointer ends null and the list empty, so a repeated call does
        // nothing.
        for (Toplevel& toplevel : toplevels)
            zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
        toplevels.clear();
        if (manager)
            zwlr_foreign_toplevel_manager_v1_destroy(manager);
        manager = nullptr;
        if (registry)
            wl_registry_destroy(registry);
        registry = nullptr;
        if (display)
            wl_display_disconnect(display);
        display = nullptr;
    }

    // wl_display_roundtrip with a time limit: a stuck compositor must not hang the caller.
    bool roundtrip()
    {
        bool done = false;
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &syncListener, &done);
        // Fixed once, before the loop: if the first reads use 300 ms, the next poll gets at most
        // 700.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        bool ok = true;
        while (ok && !done) {
            // prepare_read refuses while events are still queued, so these are dispatched first.
            // That may already run syncDone, hence the check of done before polling for an answer
            // that has come.
            while (wl_display_prepare_read(display) != 0) {
                if (wl_display_dispatch_pending(display) < 0) {
                    ok = false;
                    break;
                }
            }
            if (!ok || done) {
                if (ok)
                    wl_display_cancel_read(display);
                break;
            }
            // EAGAIN means the socket's buffer is full, not that the connection broke.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                ok = false;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            // A negative timeout would make poll wait without limit, so the time left is tested
            // first. Each way out between prepare_read and read_events has to cancel the read it
            // announced.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                wl_display_cancel_read(display);
                ok = false;
                break;
            }
            // read_events only queues what arrived; the callbacks, syncDone among them, run in
            // dispatch_pending.
            ok = wl_display_read_events(display) == 0 && wl_display_dispatch_pending(display) >= 0;
        }
        // The callback's data points to the local done, so it must not outlive this call. When
        // done is set, syncDone has already destroyed it.
        if (!done)
            wl_callback_destroy(callback);
        return ok && done;
    }

    static void syncDone(void* data, wl_callback* callback, uint32_t)
    {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version)
    {
        auto* self = static_cast<ForeignToplevelSource*>(data);
        // Only the first manager is bound. The version is the lower of the compositor's and 3: one
        // offering 2 is bound at 2, one offering 4 at 3.
        if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !self->manager) {
            // Version 3 adds only the parent event, which the listener handles as a no-op.
            self->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_foreign_toplevel_manager_v1_interface, version < 3 ? version : 3));
            zwlr_foreign_toplevel_manager_v1_add_listener(self->manager, &managerListener, self);
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* self = static_cast<ForeignToplevelSource*>(data);
        self->toplevels.emplace_back();
        Toplevel& added = self->toplevels.back();
        added.handle = handle;
        // The listener's data is the source, not the entry, so each handle event looks its entry
        // up with find().
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, self);
    }
    static void finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

    Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle)
    {
        for (Toplevel& toplevel : toplevels)
            if (toplevel.handle == handle)
                return &toplevel;
        return nullptr;
    }

    static void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* id)
    {
        if (Toplevel* toplevel = static_cast<ForeignToplevelSource*>(data)->find(handle))
            toplevel->pendingAppId = id ? id : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states)
    {
        Toplevel* toplevel = static_cast<ForeignToplevelSource*>(data)->find(handle);
        if (!toplevel)
            return;
        // Each state event carries the full set of states, so a window that lost the focus is
        // recognised by activated being absent. An array of 8 bytes holds two states.
        toplevel->pendingActivated = false;
        const auto* begin = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
            if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)
                toplevel->pendingActivated = true;
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        if (Toplevel* toplevel = static_cast<ForeignToplevelSource*>(data)->find(handle)) {
            toplevel->appId = toplevel->pendingAppId;
            toplevel->activated = toplevel->pendingActivated;
        }
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* self = static_cast<ForeignToplevelSource*>(data);
        // Removed from the list before the handle is destroyed, so disconnect() cannot destroy it
        // a second time.
        self->toplevels.remove_if([handle](const Toplevel& t) { return t.handle == handle; });
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    // libwayland keeps pointers to these tables, so they are static. Their entries must follow the
    // order of the protocol's events.
    static constexpr wl_callback_listener syncListener = {&syncDone};
    static constexpr wl_registry_listener registryListener = {&global, &globalRemove};
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener = {&toplevel, &finished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener = {
        &title, &appId, &outputEnter, &outputLeave, &state, &done, &closed, &parent};

    std::string connectedName;
    // Set when connectedName's compositor offers no manager; frontNames() then returns false
    // without connecting until the display name changes.
    bool unsupported = false;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    std::list<Toplevel> toplevels;
};

} // namespace

std::unique_ptr<FrontWindowSource> makeForeignToplevelSource()
{
    return std::make_unique<ForeignToplevelSource>();
}

} // namespace platform
