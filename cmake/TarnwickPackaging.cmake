# The Debian package: the application folder in /opt/tarnwick, /usr/bin/tarnwick pointing at it, the menu
# entry, icons, AppStream metadata and the manual page. scripts/package builds it; by hand:
#   cmake --build <build> --target package
# The install rules serve only the package: they lay out a whole root file system below the prefix "/".

set(app_root opt/tarnwick)
set(pkg_dir ${CMAKE_SOURCE_DIR}/packaging)
set(stage ${CMAKE_BINARY_DIR}/package-stage)
set(app_id io.tarnwick.Tarnwick)

# Symbolic links are made here and installed as links: the program's entry in /usr/bin, the driver, and the
# fallback fonts, which stay in the Debian font packages the package depends on. The built-in face is made by the
# build (a subset of Noto Serif CJK with TrueType outlines) and ships in the package itself.
file(MAKE_DIRECTORY ${stage}/usr-bin ${stage}/bin ${stage}/font ${stage}/doc)
file(CREATE_LINK /${app_root}/tarnwick ${stage}/usr-bin/tarnwick SYMBOLIC)
file(CREATE_LINK /usr/bin/chromedriver ${stage}/bin/chromedriver SYMBOLIC)
file(CREATE_LINK /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
     ${stage}/font/DroidSansFallbackFull.ttf SYMBOLIC)
file(CREATE_LINK /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf ${stage}/font/Symbola.ttf SYMBOLIC)

configure_file(${pkg_dir}/${app_id}.metainfo.xml ${stage}/doc/${app_id}.metainfo.xml @ONLY)
configure_file(${pkg_dir}/tarnwick.1 ${stage}/doc/tarnwick.1 @ONLY)
configure_file(${pkg_dir}/changelog ${stage}/doc/changelog @ONLY)
# Debian keeps manual pages and changelogs compressed, without a time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(doc tarnwick.1 changelog)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nf ${stage}/doc/${doc} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS tarnwick RUNTIME DESTINATION ${app_root})
install(TARGETS mongod RUNTIME DESTINATION ${app_root}/bin)
install(FILES ${stage}/bin/chromedriver DESTINATION ${app_root}/bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resource/img ${CMAKE_SOURCE_DIR}/resource/icons
        DESTINATION ${app_root}/resource)
install(FILES ${CMAKE_BINARY_DIR}/resource/font/SimSun.ttf ${stage}/font/DroidSansFallbackFull.ttf
              ${stage}/font/Symbola.ttf DESTINATION ${app_root}/resource/font)
# The community's addresses and the bundled manual; no database password, so every user gets their own.
install(FILES ${pkg_dir}/installation.json DESTINATION ${app_root}/resource)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/guide DESTINATION ${app_root})
install(FILES ${stage}/usr-bin/tarnwick DESTINATION usr/bin)

install(FILES ${pkg_dir}/${app_id}.desktop DESTINATION usr/share/applications)
install(FILES ${stage}/doc/${app_id}.metainfo.xml DESTINATION usr/share/metainfo)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${pkg_dir}/icons/${size}.png DESTINATION usr/share/icons/hicolor/${size}x${size}/apps
          RENAME ${app_id}.png)
endforeach()
install(FILES ${stage}/doc/tarnwick.1.gz DESTINATION usr/share/man/man1)
install(FILES ${stage}/doc/changelog.gz ${pkg_dir}/copyright DESTINATION usr/share/doc/tarnwick)
install(FILES ${pkg_dir}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME tarnwick)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <packaging@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local, searchable archive of zsxq planets")
# CPack puts the summary first and indents the lines as the control file wants them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarnwick opens a planet of the community in a driven Chromium, lets the user
log in, and stores every topic the planet's page loads in its own database,
with images, attachments and the profiles of the people in a Q&A. Stored
topics are searched by keyword, planet and type, read as cards, and exported
to Markdown, Word and PDF, one by one or merged by month, day or column.

The interface is in Chinese.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.invalid/")
# The shared libraries' packages, then what the program starts or reads: the browser and its driver, and the
# fallback fonts behind resource/font and the cards' emoji buttons, the time zones.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's plugins and translations are loaded at run time, so the shared-library scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "chromium, chromium-driver, fonts-droid-fallback, fonts-symbola, fonts-noto-color-emoji, \
qt6-translations-l10n, qt6-image-formats-plugins, libqt6svg6, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
