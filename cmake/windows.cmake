# What the Windows build takes instead of the Linux packages: Boost's header-only Asio and Beast
# from the host's /usr/include/boost, and Winsock for Asio.

# The compiler sees a folder that holds nothing but a link to Boost: /usr/include itself holds
# glibc's headers, which must never be mixed with mingw's.
set(kest_boost_root ${CMAKE_BINARY_DIR}/boost-only)
file(MAKE_DIRECTORY ${kest_boost_root})
if(NOT EXISTS ${kest_boost_root}/boost)
  file(CREATE_LINK /usr/include/boost ${kest_boost_root}/boost SYMBOLIC)
endif()
if(NOT EXISTS ${kest_boost_root}/boost/version.hpp)
  message(FATAL_ERROR "Boost headers not found in /usr/include/boost (apt-get install libboost-dev)")
endif()
add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kest_boost_root})
# Windows 10 is the oldest system kest runs on; Asio picks its calls by this.
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_compile_options(-fcoroutines)
