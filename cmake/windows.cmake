# The rest of the Windows build (included from CMakeLists.txt once the layers'
# libraries exist): system libraries, the program and the tests under Wine.

# Unicode Win32 API, no min/max macros, Windows 10 and later.
foreach(layer IN LISTS RIDIZIDAZE_LAYERS)
  target_compile_definitions(ridizidaze_${layer} PUBLIC UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                                                        _WIN32_WINNT=0x0A00)
endforeach()
target_link_libraries(ridizidaze_platform PUBLIC ws2_32 ole32 shell32 shlwapi advapi32 user32 uuid)
# A program that runs without MinGW's own DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

if(RIDIZIDAZE_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
