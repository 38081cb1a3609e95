// Korvo TUIO's view of the focused window, for GNOME Shell 45 and later (an ES module). The same service as
// korvo-tuio-legacy@korvo-tuio.org, which shells 43 and 44 load: keep the two alike.
//
// It owns org.korvo.TuioFocus on the session bus and answers GetFocus() with the focused window's process id,
// WM class (a native window's app_id) and application id; FocusChanged carries the same after each change.
// Window titles are left out: any client on the session bus can ask.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Shell from 'gi://Shell';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const BUS_NAME = 'org.korvo.TuioFocus';
const OBJECT_PATH = '/org/korvo/TuioFocus';
const INTERFACE = `<node>
  <interface name="org.korvo.TuioFocus">
    <method name="GetFocus">
      <arg type="i" direction="out" name="pid"/>
      <arg type="s" direction="out" name="wmClass"/>
      <arg type="s" direction="out" name="appId"/>
    </method>
    <signal name="FocusChanged">
      <arg type="i" name="pid"/>
      <arg type="s" name="wmClass"/>
      <arg type="s" name="appId"/>
    </signal>
  </interface>
</node>`;

// [pid, wmClass, appId] of the focused window; [0, '', ''] when none has the focus.
function focusedWindow() {
    const window = global.display.focus_window;
    if (!window)
        return [0, '', ''];
    const pid = window.get_pid();
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    // Windows that match no desktop file get a made-up app ("window:N"): no id worth listing.
    const desktopId = app ? app.get_id() || '' : '';
    const appId = desktopId.endsWith('.desktop') ? desktopId.slice(0, -'.desktop'.length) : '';
    return [pid > 0 ? pid : 0, window.get_wm_class() || '', appId];
}

export default class KorvoTuioFocusExtension extends Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._object.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._focusId = global.display.connect('notify::focus-window', () => {
            this._object.emit_signal('FocusChanged', new GLib.Variant('(iss)', focusedWindow()));
        });
    }

    disable() {
        global.display.disconnect(this._focusId);
        Gio.bus_unown_name(this._nameId);
        this._object.unexport();
        this._object = null;
    }

    GetFocus() {
        return focusedWindow();
    }
}
