#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Every run of the tool starts from the simulator's first state and the
    // simulator's own profile, whatever the environment holds; the tests of
    // the kept state and of the profiles name files of their own.
    tavixtest::setEnvironment("TAVIX_SIM_STATE", "off");
    tavixtest::setEnvironment("TAVIX_PROFILE", "");
    // Nor do the profiles of the user who runs the tests count: the user's
    // profile folder is one that does not exist.
    const std::string noFolder = (std::filesystem::temp_directory_path() / "tavix_cli_no_user_folder").string();
#if defined(_WIN32)
    tavixtest::setEnvironment("APPDATA", noFolder);
#else
    tavixtest::setEnvironment("XDG_CONFIG_HOME", noFolder);
#endif
    return RUN_ALL_TESTS();
}
