; The Windows installer: a per-user install (no administrator rights) into the user's programs folder, a
; Start-menu entry, and an uninstaller that removes the program and keeps the user's archive.
; makensis -DVERSION=1.7.6 -DSTAGE=<folder holding Tarnwick\> -DFILES=<list.nsh> -DOUT=<setup.exe> tarnwick.nsi
; FILES lists what the folder's top level holds, as Delete and RMDir lines (scripts/build-windows writes it).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

Name "Tarnwick"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Tarnwick"
InstallDirRegKey HKCU "Software\Tarnwick" "InstallDir"
BrandingText "Tarnwick ${VERSION}"

!define MUI_ICON "tarnwick.ico"
!define MUI_UNICON "tarnwick.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarnwick.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 Tarnwick"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "将删除 Tarnwick 程序。您保存的星球内容、图片和导出文件（位于用户目录下的 tarnwick 文件夹）以及设置都会保留。"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick"

Section "Tarnwick"
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/Tarnwick/*.*"
  File "tarnwick.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tarnwick.lnk" "$INSTDIR\tarnwick.exe" "" "$INSTDIR\tarnwick.ico"
  WriteRegStr HKCU "Software\Tarnwick" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tarnwick"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwick.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there goes, whatever folder was chosen: the archive lives in the user's folder.
Section "Uninstall"
  Delete "$SMPROGRAMS\Tarnwick.lnk"
  !include "${FILES}"
  Delete "$INSTDIR\tarnwick.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Tarnwick"
  DetailPrint "您保存的星球内容和设置已保留在用户目录下的 tarnwick 和 .tarnwick 文件夹中。"
SectionEnd
