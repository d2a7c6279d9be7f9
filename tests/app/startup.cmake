# The start-up tests run the built program as a child process.
target_compile_definitions(app_startup_tests PRIVATE VANTREL_EXE="$<TARGET_FILE:vantrel>")
add_dependencies(app_startup_tests vantrel)
