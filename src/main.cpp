// The entry: PATH before any child can start, logging, then the desktop application, which runs start-up and
// the event loop for the life of the process.
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "desktop/application.hpp"
#include "shell/path_env.hpp"

int main(int argc, char** argv) {
    using namespace velmora;
    core::init_crypto();
    shell::path_env::augment_process_path();
    core::init_logging();
    core::ignore_sigpipe();
    return desktop::run(argc, argv);
}
