// Column sorting for the host table page: a click on a header sorts the rows by that column,
// a second click reverses the order. The order is kept in the address ("#sort=ip",
// "#sort=-seen" for descending), so a reload or a bookmark shows the table sorted the same way.
// Other pages that load this file have no sortable table, and nothing happens there.
//
// On the host table page it also marks the addresses in conflict: it fetches "/conflicts",
// reads the data-ip, data-old-mac and data-new-mac of its rows, and marks each station's row
// whose address is one of them, with a "conflict" badge after the address and a line above the
// table linking to the list. Without conflicts (or without the service, as a plain file) the
// page stays as it is.
(function () {
  "use strict";

  function cellText(row, column) {
    var cell = row.cells[column];
    return cell ? cell.textContent.trim() : "";
  }

  // The table's times are in the server's locale; where the browser can read them they compare
  // as times, otherwise as text.
  function timeKey(text) {
    var t = Date.parse(text);
    return isNaN(t) ? null : t;
  }

  // Digit runs compare as numbers, so dotted quads and numbered host names sort naturally.
  var compareText = new Intl.Collator(undefined, {numeric: true, sensitivity: "base"}).compare;

  function compareBy(type) {
    if (type === "time") {
      return function (a, b) {
        var x = timeKey(a), y = timeKey(b);
        if (x !== null && y !== null && x !== y) return x - y;
        if ((x === null) !== (y === null)) return x === null ? -1 : 1;
        return compareText(a, b);
      };
    }
    return compareText;
  }

  function sortTable(table, header, descending) {
    var column = header.cellIndex;
    var compare = compareBy(header.getAttribute("data-type"));
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    // Ties keep their current order: the sort is stable in every current browser.
    rows.sort(function (a, b) {
      var order = compare(cellText(a, column), cellText(b, column));
      return descending ? -order : order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
    var headers = table.tHead.rows[0].cells;
    for (var i = 0; i < headers.length; i++) {
      headers[i].removeAttribute("aria-sort");
    }
    header.setAttribute("aria-sort", descending ? "descending" : "ascending");
  }

  function headerFor(table, key) {
    return table.querySelector("thead th[data-key='" + key + "']");
  }

  function applyHash(table) {
    var m = /^#sort=(-?)([a-z]+)$/.exec(location.hash);
    var header = m && headerFor(table, m[2]);
    if (header) sortTable(table, header, m[1] === "-");
  }

  function setUp(table) {
    var headers = table.querySelectorAll("thead th[data-key]");
    Array.prototype.forEach.call(headers, function (header) {
      header.tabIndex = 0;
      function activate() {
        var descending = header.getAttribute("aria-sort") === "ascending";
        sortTable(table, header, descending);
        var hash = "#sort=" + (descending ? "-" : "") + header.getAttribute("data-key");
        if (history.replaceState) history.replaceState(null, "", hash);
      }
      header.addEventListener("click", activate);
      header.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          activate();
        }
      });
    });
    applyHash(table);
    window.addEventListener("hashchange", function () { applyHash(table); });
  }

  // The address without the "(D)" marker.
  function bareAddress(text) {
    return text.replace(/\(D\)/gi, "").trim();
  }

  function markConflicts(table, page) {
    var doc = new DOMParser().parseFromString(page, "text/html");
    var listed = doc.querySelectorAll("#conflicts tbody tr[data-ip]");
    if (!listed.length) return;
    var byAddress = {};
    Array.prototype.forEach.call(listed, function (row) {
      byAddress[row.getAttribute("data-ip")] = {
        from: row.getAttribute("data-old-mac"),
        to: row.getAttribute("data-new-mac"),
        change: row.cells[1] ? row.cells[1].textContent : ""
      };
    });
    Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
      var ipCell = row.querySelector("td.ip");
      var macCell = row.querySelector("td.mac");
      if (!ipCell || !macCell) return;
      var conflict = byAddress[bareAddress(ipCell.textContent)];
      var mac = macCell.textContent.trim();
      if (!conflict || (mac !== conflict.from && mac !== conflict.to)) return;
      row.classList.add("in-conflict");
      var badge = document.createElement("a");
      badge.className = "conflict";
      badge.href = "/conflicts";
      badge.textContent = "conflict";
      badge.title = conflict.change + " from " + conflict.from + " to " + conflict.to;
      ipCell.appendChild(badge);
    });
    var note = document.createElement("p");
    note.className = "conflicts-note";
    var link = document.createElement("a");
    link.href = "/conflicts";
    link.textContent = listed.length + (listed.length === 1 ? " address" : " addresses") +
        " in conflict";
    note.appendChild(link);
    table.parentNode.insertBefore(note, table);
  }

  function fetchConflicts(table) {
    if (!window.fetch || !window.DOMParser) return;
    fetch("/conflicts", {cache: "no-store"})
      .then(function (response) { return response.ok ? response.text() : ""; })
      .then(function (page) { if (page) markConflicts(table, page); })
      .catch(function () { /* no service behind the page: nothing to mark */ });
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll("table.sortable"), setUp);
    var hosts = document.getElementById("hosts");
    // The server-made page comes with its conflicts marked.
    if (hosts && !hosts.hasAttribute("data-marked")) fetchConflicts(hosts);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
