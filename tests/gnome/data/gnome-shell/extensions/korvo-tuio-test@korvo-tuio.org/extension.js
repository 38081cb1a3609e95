// Tests only: the headless shell starts in the overview, where new windows get no focus, and only unsafe mode
// lets a client drive the shell (org.gnome.Shell.Eval). Never installed.
'use strict';

// eslint-disable-next-line no-unused-vars
function init() {
    return {
        enable() {
            global.context.unsafe_mode = true;
        },
        disable() {
            global.context.unsafe_mode = false;
        },
    };
}
