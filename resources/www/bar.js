// Column sorting for the host table page: a click on a header sorts the rows by that column,
// a second click reverses the order. The order is kept in the address ("#sort=ip",
// "#sort=-seen" for descending), so a reload or a bookmark shows the table sorted the same way.
// Other pages that load this file have no sortable table, and nothing happens there.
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

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll("table.sortable"), setUp);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
