// Shared by the pages: the bridge to the application and small rendering helpers.
(function () {
  // Posts a message to the application; a name the application does not handle is dropped.
  window.bridge = function (name, body) {
    try {
      window.webkit.messageHandlers[name].postMessage(body === undefined ? {} : body);
    } catch (e) {
      console.log('bridge: no handler for ' + name);
    }
  };
  window.esc = function (text) {
    return String(text === undefined || text === null ? '' : text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  };
  var palette = ['#ff8a65', '#4db6ac', '#7986cb', '#f06292', '#ffb74d', '#64b5f6', '#9575cd', '#81c784'];
  window.tint = function (i) { return palette[Math.abs(i) % palette.length]; };
  // Items from the content server carry an id, a title and a picture address.
  window.cardHtml = function (item, i, ids) {
    var kept = (ids || []).map(String).indexOf(String(item.id)) >= 0;
    var pic = item.img ? 'background-image:url(' + encodeURI(item.img) + ')' : 'background:' + tint(i);
    return '<div class="card" data-id="' + esc(item.id) + '" onclick="openItem(' + i + ')">' +
      '<div class="pic" style="' + pic + '">' + (item.img ? '' : esc(String(item.title || '').charAt(0))) + '</div>' +
      '<div class="name">' + esc(item.title) + '</div><div class="meta">' + esc(item.count || 0) + ' 人制作</div>' +
      '<span class="keep' + (kept ? ' on' : '') + '">♥</span></div>';
  };
  window.rowHtml = function (item, i) {
    var pic = item.img ? 'background-image:url(' + encodeURI(item.img) + ')' : 'background:' + tint(i);
    return '<div class="item" onclick="openItem(' + i + ')"><div class="pic" style="' + pic + '">' +
      (item.img ? '' : esc(String(item.title || '').charAt(0))) + '</div><div class="body"><div class="name">' +
      esc(item.title) + '</div><div class="meta">' + esc(item.desc || '点击制作你的专属图片') + '</div></div></div>';
  };
  // Marks the collected items of a rendered grid.
  window.patchSCStyls = function (items, ids) {
    var keep = (ids || []).map(String);
    document.querySelectorAll('.card').forEach(function (card) {
      var mark = card.querySelector('.keep');
      if (mark) mark.classList.toggle('on', keep.indexOf(card.getAttribute('data-id')) >= 0);
    });
  };
})();
