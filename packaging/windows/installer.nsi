; Per-user installer of the TEVAK Jianying Bridge: no administrator rights, the program under
; %LOCALAPPDATA%\Programs, a Start-menu entry for the status page, start at login (a choice,
; on by default), the bridge started when installation ends. The uninstaller stops the
; bridge and removes the program and its entries, never the workspace or the configuration
; (those live in %LOCALAPPDATA%\TEVAK\JianyingBridge).
;
; makensis -DEXE=<path of tevak-jianying-bridge.exe> -DVERSION=<x.y.z> -DOUT=<setup.exe> installer.nsi

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "WinMessages.nsh"

!define PRODUCT "TEVAK Jianying Bridge"
!define EXE_NAME "tevak-jianying-bridge.exe"
!define WINDOW_CLASS "TevakJianyingBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TevakJianyingBridge"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TevakJianyingBridge"
!define STATUS_URL "http://127.0.0.1:18787/health"

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks a running bridge to stop as Windows asks a desktop program (WM_CLOSE to its hidden
; window) and waits up to ten seconds for it to be gone, so its file can be replaced.
!macro StopBridgeFunction un
  Function ${un}StopBridge
    StrCpy $1 0
    loop:
      FindWindow $0 "${WINDOW_CLASS}" ""
      IntCmp $0 0 done
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      Sleep 200
      IntOp $1 $1 + 1
      IntCmp $1 50 done loop done
    done:
  FunctionEnd
!macroend
!insertmacro StopBridgeFunction ""
!insertmacro StopBridgeFunction "un."

Section "!${PRODUCT}" SecMain
  SectionIn RO
  Call StopBridge
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  WriteINIStr "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url" "InternetShortcut" "URL" "${STATUS_URL}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "TEVAK"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Start at login" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "-Start now"
  Exec '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "Uninstall"
  Call un.StopBridge
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
