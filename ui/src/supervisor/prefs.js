// The update "保存偏好" sends: only the two switches. The page never shows the per-runtime consumption limits,
// so it leaves them out; an empty limits object would replace the stored limits with none.
export function preferencesUpdate(autoLaunch, autoStartDaemon) {
  return { auto_launch_on_boot: autoLaunch, auto_start_daemon: autoStartDaemon };
}
