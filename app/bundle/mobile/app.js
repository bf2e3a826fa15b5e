// Shared by the pages: the bridge to the application, the collected marks and small
// rendering helpers.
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

  // The ids of the collected templates, as texts.
  var kept = [];
  function isKept(id) { return kept.indexOf(String(id)) >= 0; }
  function mark() {
    document.querySelectorAll('[data-id]').forEach(function (el) {
      var heart = el.querySelector('.keep');
      if (heart) heart.classList.toggle('on', isKept(el.getAttribute('data-id')));
    });
  }
  function remember(ids) {
    if (Array.isArray(ids)) kept = ids.map(String);
  }
  window.rememberKept = remember;

  function picture(item, i) {
    return '<div class="pic" style="background:' + tint(Number(item.id) || i) + '">' +
      esc(String(item.title || '').charAt(0)) + '</div>';
  }
  function heart(item) {
    return '<span class="keep' + (isKept(item.id) ? ' on' : '') + '" onclick="keepItem(event, ' +
      esc(JSON.stringify(String(item.id))) + ')">♥</span>';
  }
  // A template as a card of a grid or a row of a list; a tap opens it, the heart collects it.
  window.cardHtml = function (item, i) {
    return '<div class="card" data-id="' + esc(item.id) + '" onclick="openItem(' + i + ')">' + picture(item, i) +
      '<div class="name">' + esc(item.title) + '</div><div class="meta">' + esc(item.count || 0) + ' 人制作</div>' +
      heart(item) + '</div>';
  };
  window.rowHtml = function (item, i) {
    return '<div class="item" data-id="' + esc(item.id) + '" onclick="openItem(' + i + ')">' + picture(item, i) +
      '<div class="body"><div class="name">' + esc(item.title) + '</div><div class="meta">' +
      esc(item.desc || '点击制作你的专属图片') + '</div></div>' + heart(item) + '</div>';
  };
  // The words searched for, the latest first; kept by the page engine between runs. A search
  // is recorded as it is made (by the search page for its own box, by the application in the
  // page whose navigation bar was used), and again by the result page once it shows the word:
  // either page may be gone, or not yet loaded, before the other has written it.
  window.pastSearches = function () {
    try {
      var h = JSON.parse(localStorage.getItem('history') || '[]');
      return Array.isArray(h) ? h.map(String) : [];
    } catch (e) {
      return [];
    }
  };
  window.rememberSearch = function (word) {
    word = String(word || '').trim();
    if (!word) return;
    var h = pastSearches().filter(function (w) { return w !== word; });
    h.unshift(word);
    try { localStorage.setItem('history', JSON.stringify(h.slice(0, 10))); } catch (e) {}
  };
  window.forgetSearches = function () {
    try { localStorage.removeItem('history'); } catch (e) {}
  };
  // Opens the template page for an item.
  window.openTemplate = function (item) {
    bridge('openNewWindow', { urlStr: 'make.html', title: item.title, id: item.id });
  };

  // The application marks the collected items: items is the page's list, ids the collected ids.
  window.patchSCStyls = function (items, ids) {
    remember(ids);
    mark();
  };
  // A heart tapped: the application collects the item and answers with addKeep(id).
  window.keepItem = function (event, id) {
    event.stopPropagation();
    if (!isKept(id)) bridge('keep', { id: id });
  };
  // The item is collected: marked here, and the application's list of ids grows by it.
  window.addKeep = function (id) {
    if (!isKept(id)) kept.push(String(id));
    mark();
    bridge('setIds', {
      ids: '[' + kept.map(function (k) { return /^\d+$/.test(k) ? k : JSON.stringify(k); }).join(',') + ']'
    });
  };

  // Back on screen (a tab switched back, a pushed page closed): the page may have missed a
  // change made elsewhere. A page sets window.onShownAgain to catch up.
  var wasHidden = false;
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      wasHidden = true;
    } else if (wasHidden && typeof window.onShownAgain === 'function') {
      wasHidden = false;
      window.onShownAgain();
    }
  });
})();
