# Run by `cmake --install`: writes the desktop entry and the AppStream file for the prefix the install
# goes to (the one given at install time, not only the configured one). The program's path in Exec is
# quoted only when it holds a character the desktop-entry rules reserve, since xdg-open's generic mode
# takes the first word of Exec as it stands.
set(program "${CMAKE_INSTALL_PREFIX}/${VARNELO_INSTALL_BINDIR}/varnelo-mail")
if(program MATCHES "[ \t\"'\\\\><~|&;$*?#()`%]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REPLACE "\"" "\\\"" program "${program}")
  string(REPLACE "`" "\\`" program "${program}")
  string(REPLACE "$" "\\$" program "${program}")
  string(REPLACE "%" "%%" program "${program}")
  set(program "\"${program}\"")
  # The key's value is a string first: its backslashes are escaped once more.
  string(REPLACE "\\" "\\\\" program "${program}")
endif()
set(VARNELO_DESKTOP_EXEC "${program}")
# One stage per destination and prefix: installs of the same build may run side by side.
string(SHA256 stage_key "$ENV{DESTDIR}\n${CMAKE_INSTALL_PREFIX}")
string(SUBSTRING "${stage_key}" 0 16 stage_key)
set(stage "${VARNELO_DATA_STAGE}/${stage_key}")
configure_file("${VARNELO_DATA_SOURCE}/com.varnelo.mail.desktop.in" "${stage}/com.varnelo.mail.desktop" @ONLY)
configure_file("${VARNELO_DATA_SOURCE}/com.varnelo.mail.metainfo.xml.in" "${stage}/com.varnelo.mail.metainfo.xml" @ONLY)
# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARNELO_INSTALL_DATADIR}/applications" TYPE FILE
     FILES "${stage}/com.varnelo.mail.desktop")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VARNELO_INSTALL_DATADIR}/metainfo" TYPE FILE
     FILES "${stage}/com.varnelo.mail.metainfo.xml")
