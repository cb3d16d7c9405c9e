// Fleet view connection settings: the broker URL, interface and user name are kept in
// localStorage; the password only in this tab's sessionStorage and only when asked
// ("keep for this tab"), never in localStorage (one stored there by an older version
// is removed on load). Classic script beside fleet-view.js; defines
// window.FleetSettings. Not thread-safe (the page's main thread only).
(function () {
  'use strict';

  const SETTINGS_KEY = 'fleet-view.settings'; // localStorage: URL, interface, user name
  const PASSWORD_KEY = 'fleet-view.password'; // sessionStorage, only when asked to
  const TOPIC_LEVEL = /^[A-Za-z0-9_.:-]+$/;
  const $ = (id) => document.getElementById(id);

  // URL, interface and user name only; a password of an older version is removed.
  function loadSettings() {
    let s = {};
    try {
      s = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}');
      if (!s || typeof s !== 'object') s = {};
    } catch (e) {
      s = {};
    }
    if ('password' in s || 'rememberPassword' in s) {
      delete s.password;
      delete s.rememberPassword;
      localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
    }
    return s;
  }

  function saveSettings(s) {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ url: s.url, interface: s.interface, username: s.username }));
    if (s.keepPassword && s.password) sessionStorage.setItem(PASSWORD_KEY, s.password);
    else sessionStorage.removeItem(PASSWORD_KEY);
  }

  function defaultUrl() {
    if (location.protocol === 'http:' || location.protocol === 'https:') {
      return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/mqtt`;
    }
    return 'ws://127.0.0.1:9001/mqtt';
  }

  // Returns a problem, or '' when the settings can be used.
  function checkSettings(s) {
    let u;
    try {
      u = new URL(s.url);
    } catch (e) {
      return 'the broker URL is not a URL';
    }
    if (u.protocol !== 'ws:' && u.protocol !== 'wss:') return 'the broker URL must start with ws:// or wss://';
    if (u.username || u.password) return 'put the user name and password in their fields, not in the URL';
    if (!TOPIC_LEVEL.test(s.interface)) return 'the interface name may use only A-Z a-z 0-9 _ . : -';
    if (s.password && !s.username) return 'a password needs a user name';
    return '';
  }

  function readForm() {
    return {
      url: $('broker-url').value.trim(),
      interface: $('interface').value.trim(),
      username: $('username').value,
      password: $('password').value,
      keepPassword: $('keep-password').checked,
    };
  }

  // Fills the form from what is kept.
  function restore() {
    const s = loadSettings();
    $('broker-url').value = typeof s.url === 'string' && s.url ? s.url : defaultUrl();
    $('interface').value = typeof s.interface === 'string' && s.interface ? s.interface : 'uagv';
    $('username').value = typeof s.username === 'string' ? s.username : '';
    const kept = sessionStorage.getItem(PASSWORD_KEY);
    $('keep-password').checked = !!kept;
    $('password').value = kept || '';
    $('keep-password').addEventListener('change', () => {
      if (!$('keep-password').checked) sessionStorage.removeItem(PASSWORD_KEY);
    });
  }

  window.FleetSettings = { restore, read: readForm, check: checkSettings, save: saveSettings };
})();
