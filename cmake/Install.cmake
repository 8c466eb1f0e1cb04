# The installed tree: bin/ZKExHand.dll, include/ZKExHand.h, lib/ with the MinGW import library
# (libZKExHand.dll.a) and an MSVC-style one (ZKExHand.lib), and a CMake package config, so that
# find_package(ZKExHand CONFIG) and target_link_libraries(app ZKExHand::ZKExHand) work.
include(CMakePackageConfigHelpers)

find_program(ZKE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(ZKE_MSVC_IMPLIB "${CMAKE_BINARY_DIR}/ZKExHand.lib")
# On x86 the import library spells a cdecl name with one leading underscore; the DLL's own
# export names stay undecorated.
add_custom_command(OUTPUT "${ZKE_MSVC_IMPLIB}"
    COMMAND "${ZKE_LLVM_DLLTOOL}" -m i386 -d "${CMAKE_SOURCE_DIR}/src/handler/ZKExHand.def" -l "${ZKE_MSVC_IMPLIB}"
    DEPENDS "${CMAKE_SOURCE_DIR}/src/handler/ZKExHand.def"
    COMMENT "MSVC-style import library ZKExHand.lib")
add_custom_target(ZKExHandMsvcImportLibrary ALL DEPENDS "${ZKE_MSVC_IMPLIB}")

install(TARGETS ZKExHand RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES include/ZKExHand.h DESTINATION include)
install(FILES "${ZKE_MSVC_IMPLIB}" DESTINATION lib)

configure_package_config_file(cmake/ZKExHandConfig.cmake.in "${CMAKE_BINARY_DIR}/ZKExHandConfig.cmake"
    INSTALL_DESTINATION lib/cmake/ZKExHand)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/ZKExHandConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/ZKExHandConfig.cmake" "${CMAKE_BINARY_DIR}/ZKExHandConfigVersion.cmake"
    DESTINATION lib/cmake/ZKExHand)
