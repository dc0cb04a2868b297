; Per-user installer of the TEVAK Jianying Bridge: no administrator rights, the program under
; %LOCALAPPDATA%\Programs, a Start-menu entry that opens the status page (starting the bridge
; when it does not run), start at login (a choice, on by default), the bridge started when
; installation ends and a finish page that offers its status page. Installed over a running
; bridge, it stops it, replaces it and starts it again. The uninstaller stops the bridge and
; removes the program and its entries, never the workspace or the configuration (those live
; in %LOCALAPPDATA%\TEVAK\JianyingBridge).
;
; For deployment by IT, silently and with the platform's settings written into the user's
; configuration (only these members are replaced; the rest of an existing file stays):
;   setup.exe /S /PLATFORM=https://platform.example /TOKEN=... /ORIGINS="https://a,https://b"
; With /BROWSERPOLICY=1 the origins are also let through Chrome's and Edge's Local Network
; Access by the user's own policies (HKCU\Software\Policies); the uninstaller removes exactly
; the entries it added.
; The executable writes them (--installer-settings), handed over in its environment rather
; than on a command line that other programs can read.
;
; makensis -DEXE=<path of tevak-jianying-bridge.exe> -DVERSION=<x.y.z> -DOUT=<setup.exe> installer.nsi

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "WinMessages.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "TEVAK Jianying Bridge"
!define EXE_NAME "tevak-jianying-bridge.exe"
!define WINDOW_CLASS "TevakJianyingBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TevakJianyingBridge"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TevakJianyingBridge"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "TEVAK"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "--open"
!define MUI_FINISHPAGE_RUN_TEXT "$(OpenStatusPage)"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString NameMain ${LANG_ENGLISH} "TEVAK Jianying Bridge"
LangString NameMain ${LANG_SIMPCHINESE} "TEVAK 剪映桥接"
LangString DescMain ${LANG_ENGLISH} "The bridge between the production platform and Jianying: hands media to the editor and returns the exports."
LangString DescMain ${LANG_SIMPCHINESE} "连接制作平台与剪映的桥接程序：把素材交给剪映，并把导出的成片回传平台。"
LangString NameRun ${LANG_ENGLISH} "Start at login"
LangString NameRun ${LANG_SIMPCHINESE} "登录时启动"
LangString DescRun ${LANG_ENGLISH} "Starts the bridge whenever you log in to Windows, so that returns are never missed."
LangString DescRun ${LANG_SIMPCHINESE} "每次登录 Windows 时自动启动桥接程序，不错过任何回传。"
LangString OpenStatusPage ${LANG_ENGLISH} "Open the status page"
LangString OpenStatusPage ${LANG_SIMPCHINESE} "打开状态页"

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

; The settings IT gave on the command line: the executable picks /PLATFORM=, /TOKEN= and
; /ORIGINS= out of the installer's parameters, handed over in its environment.
Function WriteDeploymentSettings
  ${GetParameters} $R0
  System::Call 'kernel32::SetEnvironmentVariable(t "TEVAK_SETUP_ARGS", t R0)i'
  ExecWait '"$INSTDIR\${EXE_NAME}" --installer-settings' $0
  ${If} $0 != 0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "The settings could not be written into the configuration." /SD IDOK
  ${EndIf}
FunctionEnd

Section "!$(NameMain)" SecMain
  SectionIn RO
  Call StopBridge
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call WriteDeploymentSettings

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; Earlier versions' entry opened the health reply on a fixed port.
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "--open" "$INSTDIR\${EXE_NAME}" 0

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

Section "$(NameRun)" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "-Start now"
  Exec '"$INSTDIR\${EXE_NAME}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DescMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecRun} $(DescRun)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  Call un.StopBridge
  ; What /BROWSERPOLICY=1 added to the browsers' policies, and nothing else.
  ExecWait '"$INSTDIR\${EXE_NAME}" --remove-browser-policies'
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "${SHORTCUT}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
