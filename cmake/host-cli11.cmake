# CLI11 for a cross build. CLI11 is header-only, so the host's headers serve any target; they
# are reached through a folder of the build that holds them alone, because the host's
# /usr/include as a whole must never reach the cross compiler. Defines CLI11::CLI11.
if(NOT TARGET CLI11::CLI11)
    find_path(ANC_HOST_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH
              NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(anc_cli11_dir ${PROJECT_BINARY_DIR}/host-cli11/include)
    file(MAKE_DIRECTORY ${anc_cli11_dir})
    file(CREATE_LINK ${ANC_HOST_CLI11_INCLUDE}/CLI ${anc_cli11_dir}/CLI SYMBOLIC)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${anc_cli11_dir})
endif()
