<?xml version="1.0" encoding="ISO-8859-1"?>
<!-- Renders hostwarden.xml, the saved host table, as the web interface's home page. The browser
     runs it. Every value is written as text: vendor and host names come from the network. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <xsl:template match="/root">
    <html lang="en">
      <head>
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <title>Hostwarden</title>
        <link rel="stylesheet" type="text/css" href="style.css"/>
      </head>
      <body class="table-page">
        <header class="top">
          <h1><xsl:value-of select="@app"/></h1>
          <p class="saved">Table saved <xsl:value-of select="@time"/></p>
          <nav>
            <a href="/log">Log</a>
            <a href="/config">Configuration</a>
            <a href="/stats">Adapter statistics</a>
            <a href="/speed">Status</a>
          </nav>
        </header>
        <main>
          <p class="count">
            <xsl:value-of select="count(node)"/>
            <xsl:choose>
              <xsl:when test="count(node) = 1"> station</xsl:when>
              <xsl:otherwise> stations</xsl:otherwise>
            </xsl:choose>
          </p>
          <table id="hosts" class="hosts sortable">
            <thead>
              <tr>
                <th data-key="mac" data-type="text">MAC</th>
                <th data-key="vendor" data-type="text">Vendor</th>
                <th data-key="ip" data-type="text">IP</th>
                <th data-key="host" data-type="text">Host name</th>
                <th data-key="seen" data-type="time">Last seen</th>
                <th class="actions">Actions</th>
              </tr>
            </thead>
            <tbody>
              <xsl:apply-templates select="node"/>
            </tbody>
          </table>
        </main>
        <script type="text/javascript" src="bar.js"></script>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="node">
    <tr>
      <td class="mac"><xsl:value-of select="MAC"/></td>
      <td><xsl:value-of select="Vendor"/></td>
      <td class="ip"><xsl:apply-templates select="IP"/></td>
      <td class="host"><xsl:value-of select="HostName"/></td>
      <td class="seen"><xsl:value-of select="LastSeen"/></td>
      <td class="actions">
        <a href="/wakeup?mac={MAC}" title="Send a Wake-on-LAN packet">wake</a>
        <a href="/reset?mac={MAC}" title="Forget address, name and time">reset</a>
        <a href="/delete?mac={MAC}" title="Remove the station from the table"
           class="danger">delete</a>
      </td>
    </tr>
  </xsl:template>

  <!-- "(D)" after the address: the station changed its address. -->
  <xsl:template match="IP">
    <xsl:choose>
      <xsl:when test="contains(., '(D)')">
        <xsl:value-of select="substring-before(., '(D)')"/>
        <span class="changed" title="Address changed">(D)</span>
        <xsl:value-of select="substring-after(., '(D)')"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="."/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
