// Console forms: the anti-forgery field on every posted form, and confirmation of data-confirm forms and buttons.
(function () {
  'use strict';

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') : null;
  }

  // Adds the hidden field "csrf_token" when the page has a token and the form holds no such field.
  function addToken(form) {
    var token = csrfToken();
    if (token === null || form.querySelector('[name="csrf_token"]')) return;
    var input = document.createElement('input');
    input.type = 'hidden';
    input.name = 'csrf_token';
    input.value = token;
    form.appendChild(input);
  }

  // The question of a submit: the pressed button's data-confirm, else the form's.
  function question(form, submitter) {
    if (submitter && submitter.form === form && submitter.hasAttribute('data-confirm'))
      return submitter.getAttribute('data-confirm');
    if (form.hasAttribute('data-confirm')) return form.getAttribute('data-confirm');
    return null;
  }

  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    var text = question(form, ev.submitter || document.activeElement);
    if (text !== null && !window.confirm(text)) {
      ev.preventDefault();
      return;
    }
    addToken(form);
  });

  // form.submit() fires no submit event: the token and the form's question are handled here.
  var nativeSubmit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    var text = question(this, null);
    if (text !== null && !window.confirm(text)) return;
    addToken(this);
    return nativeSubmit.call(this);
  };
})();
