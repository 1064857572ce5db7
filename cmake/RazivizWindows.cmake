# Windows build settings, included by the top CMakeLists.txt after the
# libraries and programs are defined and before the tests. The third-party libraries are static archives (see
# scripts/build-windows.sh), so their own dependencies are named here.

# ngtcp2's headers import its symbols from a DLL unless told otherwise.
target_compile_definitions(rzv_quic PUBLIC NGTCP2_STATICLIB)
# gnutls.h imports its allocator variables from a DLL; see the file.
target_sources(rzv_quic PRIVATE ${PROJECT_SOURCE_DIR}/src/quic/GnutlsImports_win.c)
# GnuTLS's own dependencies, after it. bcrypt before ncrypt: MinGW's ncrypt
# import library exports BCrypt* too, which would then bind to ncrypt.dll.
target_link_directories(rzv_quic PUBLIC ${GNUTLS_STATIC_LIBRARY_DIRS})
target_link_libraries(rzv_quic PUBLIC hogweed nettle tasn1 gmp ws2_32 crypt32 bcrypt ncrypt)

if(TARGET rzv_ui_window)
  # GLFW's static archive needs GDI; the window draws through opengl32.
  target_link_libraries(rzv_ui_window PUBLIC gdi32)
endif()

# Tests that the Windows build cannot run, with the reason (ctest shows
# them as "Not Run (Disabled)", never silently missing).
function(rzv_disable_test name reason)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
  message(STATUS "Windows build: ${name} disabled: ${reason}")
endfunction()

# dist/: the two programs and the installer, what a user gets.
set(RAZIVIZ_DIST_DIR ${PROJECT_BINARY_DIR}/dist)
if(TARGET raziviz AND TARGET raziviz-cli)
  set(RAZIVIZ_INSTALLER_PATH ${RAZIVIZ_DIST_DIR}/raziviz-1.0.0.1.msi)
  find_program(RAZIVIZ_WIXL wixl)
  set(wxs ${PROJECT_SOURCE_DIR}/src/ui/windows/raziviz.wxs)
  set(copy_programs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RAZIVIZ_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:raziviz> $<TARGET_FILE:raziviz-cli> ${RAZIVIZ_DIST_DIR})
  if(RAZIVIZ_WIXL)
    # wixl looks for the files a .wxs names beside it: stage them together.
    set(stage ${PROJECT_BINARY_DIR}/installer)
    set(RAZIVIZ_INSTALLER_STAGE ${stage})
    file(MAKE_DIRECTORY ${stage})
    add_custom_command(OUTPUT ${RAZIVIZ_INSTALLER_PATH}
      ${copy_programs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:raziviz> $<TARGET_FILE:raziviz-cli> ${wxs}
              ${PROJECT_SOURCE_DIR}/src/ui/windows/raziviz.ico ${stage}
      COMMAND ${RAZIVIZ_WIXL} --arch x64 -D Version=1.0.0.1 -o ${RAZIVIZ_INSTALLER_PATH} raziviz.wxs
      WORKING_DIRECTORY ${stage}
      DEPENDS raziviz raziviz-cli ${wxs} ${PROJECT_SOURCE_DIR}/src/ui/windows/raziviz.ico
      COMMENT "Installer raziviz-1.0.0.1.msi"
      VERBATIM)
    add_custom_target(installer ALL DEPENDS ${RAZIVIZ_INSTALLER_PATH})
  else()
    message(WARNING "wixl not found: no installer (install the wixl package)")
    add_custom_target(dist ALL ${copy_programs} DEPENDS raziviz raziviz-cli VERBATIM)
  endif()
endif()
