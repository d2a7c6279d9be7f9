# The OpenGL renderer's display tests read the window back from the X server.
find_package(X11 REQUIRED)
target_link_libraries(gpu_gl_renderer_tests PRIVATE X11::X11)
